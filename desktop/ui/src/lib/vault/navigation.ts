// The sidebar's categories and collection tree: which items a category shows, the tree sorted
// by name with item counts, its name filter, and the text that names the category in the
// list filter.

import type { Folder, ItemSummary } from '$lib/commands';
import type { Translate } from './kinds';

export type ToolCategory = 'generator' | 'security' | 'trash' | 'backup';
export type ListCategory = 'all' | 'favorites' | 'folder' | 'uncategorized' | 'tag';
export type CategoryName = ListCategory | ToolCategory;

export const TOOL_CATEGORIES: readonly ToolCategory[] = ['generator', 'security', 'trash', 'backup'];

export function isTool(category: string): category is ToolCategory {
	return (TOOL_CATEGORIES as readonly string[]).includes(category);
}

export interface Navigation {
	activeCategory: string;
	activeFolderId: string | null;
	activeTagName: string | null;
}

/** Each folder's parent, with parents that do not exist (or loop) taken as the top level. */
function parents(folders: Folder[]): Map<string, string | null> {
	const ids = new Set(folders.map((f) => f.id));
	const parent = new Map<string, string | null>();
	for (const f of folders) parent.set(f.id, f.parent_id && ids.has(f.parent_id) && f.parent_id !== f.id ? f.parent_id : null);
	// A cycle in the stored tree must not hang the window: the folder that closes it goes to the top.
	for (const f of folders) {
		const seen = new Set<string>([f.id]);
		let at = parent.get(f.id) ?? null;
		while (at !== null) {
			if (seen.has(at)) {
				parent.set(f.id, null);
				break;
			}
			seen.add(at);
			at = parent.get(at) ?? null;
		}
	}
	return parent;
}

/** The folder and every folder below it. */
export function descendantIds(folders: Folder[], id: string): Set<string> {
	const parent = parents(folders);
	const out = new Set<string>([id]);
	let grown = true;
	while (grown) {
		grown = false;
		for (const [child, p] of parent) {
			if (p !== null && out.has(p) && !out.has(child)) {
				out.add(child);
				grown = true;
			}
		}
	}
	return out;
}

export function itemsInCategory(items: ItemSummary[], folders: Folder[], nav: Navigation): ItemSummary[] {
	switch (nav.activeCategory) {
		case 'favorites':
			return items.filter((i) => i.favorite === true);
		case 'uncategorized':
			return items.filter((i) => !i.folder_id);
		case 'folder': {
			if (nav.activeFolderId === null) return items;
			const ids = descendantIds(folders, nav.activeFolderId);
			return items.filter((i) => !!i.folder_id && ids.has(i.folder_id));
		}
		case 'tag':
			return items.filter((i) => nav.activeTagName !== null && (i.tags ?? []).includes(nav.activeTagName));
		default:
			return items;
	}
}

export interface FolderNode {
	folder: Folder;
	children: FolderNode[];
	/** Items in this folder or any folder below it. */
	count: number;
	depth: number;
}

/** The collection tree, sorted by name at every level, each node with its item count. */
export function folderTree(folders: Folder[], items: ItemSummary[], collator: Intl.Collator): FolderNode[] {
	const parent = parents(folders);
	const direct = new Map<string, number>();
	for (const item of items) if (item.folder_id) direct.set(item.folder_id, (direct.get(item.folder_id) ?? 0) + 1);
	const childrenOf = new Map<string | null, Folder[]>();
	for (const f of folders) {
		const p = parent.get(f.id) ?? null;
		const list = childrenOf.get(p) ?? [];
		list.push(f);
		childrenOf.set(p, list);
	}
	const build = (p: string | null, depth: number): FolderNode[] =>
		(childrenOf.get(p) ?? [])
			.slice()
			.sort((a, b) => collator.compare(a.name, b.name))
			.map((folder) => {
				const children = build(folder.id, depth + 1);
				const count = (direct.get(folder.id) ?? 0) + children.reduce((n, c) => n + c.count, 0);
				return { folder, children, count, depth };
			});
	return build(null, 0);
}

/** The tree cut to the collections whose name matches, with their ancestors kept. */
export function filterTree(nodes: FolderNode[], query: string): FolderNode[] {
	const q = query.trim().toLowerCase();
	if (!q) return nodes;
	const out: FolderNode[] = [];
	for (const node of nodes) {
		const children = filterTree(node.children, q);
		if (node.folder.name.toLowerCase().includes(q) || children.length > 0) out.push({ ...node, children });
	}
	return out;
}

/** The tree as the rows the sidebar shows, following the expanded set (all open while filtering). */
export function visibleNodes(nodes: FolderNode[], expanded: Set<string>, all = false): FolderNode[] {
	const out: FolderNode[] = [];
	const walk = (list: FolderNode[]) => {
		for (const node of list) {
			out.push(node);
			if (all || expanded.has(node.folder.id)) walk(node.children);
		}
	};
	walk(nodes);
	return out;
}

/** The collection's path from the top, joined with " / ". */
export function folderPath(folders: Folder[], id: string): string {
	const byId = new Map(folders.map((f) => [f.id, f]));
	const parent = parents(folders);
	const names: string[] = [];
	let at: string | null = id;
	while (at !== null && byId.has(at)) {
		names.unshift(byId.get(at)!.name);
		at = parent.get(at) ?? null;
	}
	return names.join(' / ');
}

/** The ancestors of a folder, nearest first; used to open the tree down to it. */
export function ancestorIds(folders: Folder[], id: string): string[] {
	const parent = parents(folders);
	const out: string[] = [];
	let at = parent.get(id) ?? null;
	while (at !== null) {
		out.push(at);
		at = parent.get(at) ?? null;
	}
	return out;
}

/** What the list filter's placeholder calls the current category. */
export function categoryContext(nav: Navigation, folders: Folder[], t: Translate): string {
	switch (nav.activeCategory) {
		case 'favorites':
			return t('sidebar.favorites');
		case 'uncategorized':
			return t('collection.uncategorized');
		case 'folder':
			return nav.activeFolderId ? folderPath(folders, nav.activeFolderId) : t('sidebar.all_items');
		case 'tag':
			return `#${nav.activeTagName ?? ''}`;
		default:
			return t('sidebar.all_items');
	}
}

/** Every tag of the vault once, sorted. */
export function allTags(items: ItemSummary[], collator: Intl.Collator): string[] {
	const tags = new Set<string>();
	for (const item of items) for (const tag of item.tags ?? []) if (tag.trim()) tags.add(tag);
	return [...tags].sort((a, b) => collator.compare(a, b));
}

/** The parents a collection may be given: any collection but itself and those below it. */
export function parentChoices(folders: Folder[], editedId: string | null, collator: Intl.Collator): { id: string; path: string }[] {
	const excluded = editedId ? descendantIds(folders, editedId) : new Set<string>();
	return folders
		.filter((f) => !excluded.has(f.id))
		.map((f) => ({ id: f.id, path: folderPath(folders, f.id) }))
		.sort((a, b) => collator.compare(a.path, b.path));
}
