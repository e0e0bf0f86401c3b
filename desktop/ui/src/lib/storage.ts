// The interface's web-storage keys. Local storage is shared by both windows (same origin);
// it may be unavailable or full, so every failure here is ignored and a default is used.

export const STORAGE_KEYS = {
	locale: 'corvane.locale',
	itemSort: 'corvane.item_sort',
	expandedFolders: 'corvane.expanded_folders',
	sidebarSections: 'corvane.sidebar_sections',
	updaterSkipped: 'corvane:updater:skipped',
	updaterLastCheck: 'corvane:updater:last_check',
	wizardSeen: 'corvane.wizard_seen'
} as const;

export function readRaw(key: string): string | null {
	try {
		return globalThis.localStorage?.getItem(key) ?? null;
	} catch {
		return null;
	}
}

export function writeRaw(key: string, value: string): void {
	try {
		globalThis.localStorage?.setItem(key, value);
	} catch {
		// Storage full or disabled: the choice simply is not remembered.
	}
}

export function removeRaw(key: string): void {
	try {
		globalThis.localStorage?.removeItem(key);
	} catch {
		// Nothing to do when storage is unavailable.
	}
}

export type ItemSort = 'updated' | 'name' | 'created';

export function readItemSort(): ItemSort {
	const value = readRaw(STORAGE_KEYS.itemSort);
	return value === 'name' || value === 'created' ? value : 'updated';
}

export function writeItemSort(sort: ItemSort): void {
	writeRaw(STORAGE_KEYS.itemSort, sort);
}

export function readExpandedFolders(): string[] {
	const raw = readRaw(STORAGE_KEYS.expandedFolders);
	if (raw === null) return [];
	try {
		const value: unknown = JSON.parse(raw);
		return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
	} catch {
		return [];
	}
}

export function writeExpandedFolders(ids: string[]): void {
	writeRaw(STORAGE_KEYS.expandedFolders, JSON.stringify(ids));
}

export interface SidebarSections {
	folders: boolean;
	tags: boolean;
}

export function readSidebarSections(): SidebarSections {
	const sections: SidebarSections = { folders: true, tags: false };
	const raw = readRaw(STORAGE_KEYS.sidebarSections);
	if (raw === null) return sections;
	try {
		const value: unknown = JSON.parse(raw);
		if (typeof value === 'object' && value !== null) {
			const record = value as Record<string, unknown>;
			if (typeof record.folders === 'boolean') sections.folders = record.folders;
			if (typeof record.tags === 'boolean') sections.tags = record.tags;
		}
	} catch {
		// Unreadable value: the defaults stand.
	}
	return sections;
}

export function writeSidebarSections(sections: SidebarSections): void {
	writeRaw(STORAGE_KEYS.sidebarSections, JSON.stringify(sections));
}

export function readSkippedVersion(): string | null {
	return readRaw(STORAGE_KEYS.updaterSkipped);
}

export function writeSkippedVersion(version: string): void {
	writeRaw(STORAGE_KEYS.updaterSkipped, version);
}

/** The last update check; an unparsable stored value is removed so it cannot linger. */
export function readLastCheck(): Date | null {
	const raw = readRaw(STORAGE_KEYS.updaterLastCheck);
	if (raw === null) return null;
	const time = Date.parse(raw);
	if (Number.isNaN(time)) {
		removeRaw(STORAGE_KEYS.updaterLastCheck);
		return null;
	}
	return new Date(time);
}

export function writeLastCheck(when: Date): void {
	writeRaw(STORAGE_KEYS.updaterLastCheck, when.toISOString());
}

// The accounts this device has shown the first-use wizard to. The vault's own record can be
// gone after a sign-in (a new vault file), while this device has already shown it.
const WIZARD_SEEN_MAX = 50;

function wizardAccounts(): string[] {
	const raw = readRaw(STORAGE_KEYS.wizardSeen);
	if (raw === null) return [];
	try {
		const value: unknown = JSON.parse(raw);
		return Array.isArray(value) ? value.filter((e): e is string => typeof e === 'string') : [];
	} catch {
		return [];
	}
}

const accountKey = (email: string) => email.trim().toLowerCase();

export function wizardSeen(email: string | null): boolean {
	return email !== null && wizardAccounts().includes(accountKey(email));
}

export function markWizardSeen(email: string | null): void {
	if (email === null || wizardSeen(email)) return;
	writeRaw(STORAGE_KEYS.wizardSeen, JSON.stringify([...wizardAccounts(), accountKey(email)].slice(-WIZARD_SEEN_MAX)));
}
