// The sections of the settings page, in the order the page lists them. Sharing and emergency
// access are names the window accepts but the page does not show; asking for one of them, or
// for a name it does not know, opens the general section.

export const SHOWN_SECTIONS = ['general', 'account', 'security', 'sync', 'data', 'shortcuts', 'about'] as const;
export type SectionId = (typeof SHOWN_SECTIONS)[number];

export const SECTION_LABEL_KEY: Record<SectionId, string> = {
	general: 'settings.general',
	account: 'settings.account',
	security: 'settings.security',
	sync: 'settings.sync_devices',
	data: 'settings.data_recovery',
	shortcuts: 'settings.shortcuts',
	about: 'settings.about'
};

export function shownSection(name: unknown): SectionId {
	return (SHOWN_SECTIONS as readonly unknown[]).includes(name) ? (name as SectionId) : 'general';
}
