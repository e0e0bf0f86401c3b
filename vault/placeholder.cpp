// placeholder until the item model lands
