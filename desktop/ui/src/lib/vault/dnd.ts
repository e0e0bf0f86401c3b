// Drag-and-drop inside the vault window: an item id or a collection id, always a move.

export const ITEM_TYPE = 'application/x-corvane-item';
export const COLLECTION_TYPE = 'application/x-corvane-collection';
