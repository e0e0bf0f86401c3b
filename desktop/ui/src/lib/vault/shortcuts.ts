// The vault window's keyboard shortcuts (Cmd or Ctrl with a letter).

export type ShortcutAction = 'lock' | 'quick_search' | 'settings' | 'new_item' | 'edit_item' | 'focus_filter' | 'generator' | 'copy_password';

export interface ShortcutContext {
	unlocked: boolean;
	lockShortcut: boolean;
	/** A dialog, the editor, the picker, the wizard or the update block is open. */
	overlayOpen: boolean;
	/** The quick search is the open dialog (Cmd+K closes it again). */
	quickSearchOpen: boolean;
	/** Text is selected in the page (Shift+C then copies that as usual). */
	textSelected: boolean;
}

export interface KeyLike {
	key: string;
	metaKey: boolean;
	ctrlKey: boolean;
	altKey: boolean;
	shiftKey: boolean;
	repeat: boolean;
	isComposing: boolean;
}

export function shortcutFor(e: KeyLike, ctx: ShortcutContext): ShortcutAction | null {
	if (!(e.metaKey || e.ctrlKey) || e.altKey || e.repeat || e.isComposing || !ctx.unlocked) return null;
	const key = e.key.toLowerCase();
	if (e.shiftKey) {
		if (key === 'c' && !ctx.overlayOpen && !ctx.textSelected) return 'copy_password';
		return null;
	}
	switch (key) {
		case 'l':
			return ctx.lockShortcut ? 'lock' : null;
		case 'k':
			return !ctx.overlayOpen || ctx.quickSearchOpen ? 'quick_search' : null;
		case ',':
			return 'settings';
	}
	if (ctx.overlayOpen) return null;
	switch (key) {
		case 'n':
			return 'new_item';
		case 'e':
			return 'edit_item';
		case 'f':
			return 'focus_filter';
		case 'g':
			return 'generator';
	}
	return null;
}
