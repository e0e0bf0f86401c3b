// The settings window's own key: Ctrl+L (Cmd+L) locks the vault while the lock shortcut is on.

export interface LockKey {
	key: string;
	metaKey: boolean;
	ctrlKey: boolean;
	altKey: boolean;
	shiftKey: boolean;
	repeat: boolean;
	isComposing: boolean;
}

export function lockKeyPressed(e: LockKey, lockShortcut: boolean): boolean {
	if (!lockShortcut || e.repeat || e.isComposing || e.altKey || e.shiftKey) return false;
	return (e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'l';
}
