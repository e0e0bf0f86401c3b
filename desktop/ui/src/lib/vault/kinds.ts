// Item kinds and field kinds as the interface knows them: the kinds offered for new items, the
// starting fields of each, and the display texts of the labels that templates and importers
// store in English.

import type { ItemField, ItemSection } from '$lib/commands';

export const ITEM_KINDS = [
	'login',
	'credit_card',
	'secure_note',
	'identity',
	'server',
	'wireless_router',
	'api_credential',
	'software_license',
	'password',
	'bank_account',
	'crypto_wallet',
	'passport',
	'driver_license',
	'id_card',
	'database',
	'ssh_key',
	'membership',
	'medical_record',
	'document'
] as const;

export type ItemKind = (typeof ITEM_KINDS)[number] | 'passkey';

/** The eight kinds the type picker shows first, with their text keys. */
export const MAIN_KINDS: { kind: ItemKind; key: string }[] = [
	{ kind: 'login', key: 'login' },
	{ kind: 'credit_card', key: 'credit_card' },
	{ kind: 'secure_note', key: 'secure_note' },
	{ kind: 'identity', key: 'identity' },
	{ kind: 'server', key: 'server' },
	{ kind: 'wireless_router', key: 'wifi' },
	{ kind: 'api_credential', key: 'api' },
	{ kind: 'software_license', key: 'license' }
];

export const MORE_KINDS: ItemKind[] = ITEM_KINDS.filter((k) => !MAIN_KINDS.some((m) => m.kind === k));

/** Field kinds offered in the editor; "pin" is the editor's own and is saved as "password". */
export const FIELD_KINDS = ['text', 'password', 'pin', 'email', 'url', 'phone', 'totp', 'address', 'date', 'month_year', 'note', 'file'] as const;
export type FieldKind = (typeof FIELD_KINDS)[number];

/** The text key of a field kind ("month_year" has the key "field.monthyear"). */
export function fieldKindKey(kind: string): string {
	return kind === 'month_year' ? 'field.monthyear' : `field.${kind}`;
}

/** Kinds whose values are concealed and copied with the clipboard delay. */
export function isSecretKind(kind: string): boolean {
	return kind === 'password' || kind === 'pin' || kind === 'totp';
}

/**
 * Summaries carry the kind's display name ("Secure Note", "ID Card"); the kind name is made
 * from it: an underscore between a lower-case and a following upper-case letter, white space
 * to underscores, lower case.
 */
export function kindFromDisplay(itemType: string): string {
	return itemType
		.trim()
		.replace(/([a-z])([A-Z])/g, '$1_$2')
		.replace(/\s+/g, '_')
		.toLowerCase();
}

export function kindKey(kind: string): string {
	return `type.${kind}`;
}

interface TemplateField {
	label: string;
	kind: FieldKind;
	hidden?: boolean;
	value?: string;
}

const T = (label: string, kind: FieldKind, extra: Partial<TemplateField> = {}): TemplateField => ({ label, kind, ...extra });
const H = { hidden: true };

export const TEMPLATES: Record<string, TemplateField[]> = {
	login: [T('Username', 'text'), T('Password', 'password', H), T('Website', 'url')],
	password: [T('Password', 'password', H)],
	credit_card: [T('Card Number', 'text', H), T('Expiry', 'month_year'), T('CVV', 'text', H), T('Cardholder', 'text'), T('PIN', 'text', H)],
	identity: [T('Full Name', 'text'), T('Email', 'email'), T('Phone', 'phone'), T('Address', 'address')],
	server: [T('Host Address', 'text'), T('Port', 'text', { value: '22' }), T('Username', 'text'), T('Password', 'password', H)],
	wireless_router: [T('Network Name (SSID)', 'text'), T('Password', 'password', H), T('Encryption', 'text', { value: 'WPA2' })],
	api_credential: [T('API Key', 'text', H), T('Secret', 'text', H), T('Endpoint', 'url')],
	software_license: [T('License Key', 'text', H), T('Registered Email', 'email'), T('Purchase Date', 'date')],
	bank_account: [T('Bank Name', 'text'), T('Account Holder', 'text'), T('Account Number', 'text', H), T('SWIFT / BIC', 'text'), T('PIN', 'text', H)],
	crypto_wallet: [T('Recovery Phrase', 'text', H), T('Wallet Address', 'text'), T('Password', 'password', H)],
	passport: [T('Full Name', 'text'), T('Passport Number', 'text'), T('Nationality', 'text'), T('Date of Birth', 'date'), T('Issue Date', 'date'), T('Expiry Date', 'date')],
	driver_license: [T('Full Name', 'text'), T('License Number', 'text'), T('License Class', 'text'), T('Expiry Date', 'date')],
	id_card: [T('Full Name', 'text'), T('ID Number', 'text'), T('Expiry Date', 'date')],
	database: [T('Host Address', 'text'), T('Port', 'text'), T('Database Name', 'text'), T('Username', 'text'), T('Password', 'password', H)],
	ssh_key: [T('Private Key', 'text', H), T('Public Key', 'text'), T('Passphrase', 'text', H)],
	membership: [T('Full Name', 'text'), T('Member ID', 'text'), T('Expiry Date', 'date'), T('Website', 'url')],
	medical_record: [T('Full Name', 'text'), T('Record Number', 'text'), T('Healthcare Provider', 'text')],
	secure_note: [],
	document: []
};

export function newId(): string {
	return crypto.randomUUID();
}

/** The starting content of a new item: one untitled section holding the kind's fields. */
export function templateSections(kind: string): ItemSection[] {
	const fields: ItemField[] = (TEMPLATES[kind] ?? []).map((f) => ({
		id: newId(),
		label: f.label,
		field_type: f.kind,
		value: f.value ?? '',
		hidden: f.hidden ?? false
	}));
	return [{ id: newId(), label: '', fields }];
}

// Labels stored in English by the templates and the importers, shown in the user's language.
const FIELD_LABELS: Record<string, string> = {
	username: 'default_field.username',
	password: 'default_field.password',
	website: 'default_field.website',
	url: 'field.url',
	totp: 'field.totp',
	'card number': 'default_field.card_number',
	expiry: 'default_field.expiry',
	cvv: 'default_field.cvv',
	pin: 'default_field.pin',
	cardholder: 'default_field.cardholder',
	'full name': 'default_field.name',
	email: 'default_field.email',
	phone: 'default_field.phone',
	address: 'default_field.address',
	'host address': 'default_field.host',
	port: 'default_field.port',
	'network name (ssid)': 'default_field.ssid',
	encryption: 'default_field.encryption',
	'api key': 'default_field.api_key',
	secret: 'default_field.secret',
	endpoint: 'default_field.endpoint',
	'license key': 'default_field.license_key',
	'registered email': 'default_field.registered_email',
	'purchase date': 'default_field.purchase_date',
	'bank name': 'default_field.bank_name',
	'account holder': 'default_field.account_holder',
	'account number': 'default_field.account_number',
	'swift / bic': 'default_field.swift',
	'recovery phrase': 'default_field.recovery_phrase',
	'wallet address': 'default_field.wallet_address',
	'passport number': 'default_field.passport_number',
	nationality: 'default_field.nationality',
	'date of birth': 'default_field.date_of_birth',
	'issue date': 'default_field.issue_date',
	'expiry date': 'default_field.expiry_date',
	'license number': 'default_field.license_number',
	'license class': 'default_field.license_class',
	'id number': 'default_field.id_number',
	'database name': 'default_field.database_name',
	'private key': 'default_field.private_key',
	'public key': 'default_field.public_key',
	passphrase: 'default_field.passphrase',
	'member id': 'default_field.member_id',
	'record number': 'default_field.record_number',
	'healthcare provider': 'default_field.provider',
	// Labels the importers give the details of cards, identities and SSH keys.
	brand: 'imported_field.brand',
	'expiry month': 'imported_field.expiry_month',
	'expiry year': 'imported_field.expiry_year',
	title: 'imported_field.title',
	'first name': 'imported_field.first_name',
	'middle name': 'imported_field.middle_name',
	'last name': 'imported_field.last_name',
	company: 'imported_field.company',
	'address line 2': 'imported_field.address_2',
	'address line 3': 'imported_field.address_3',
	city: 'imported_field.city',
	'state / province': 'imported_field.state',
	'postal code': 'imported_field.postal_code',
	country: 'imported_field.country',
	'social security number': 'imported_field.ssn',
	fingerprint: 'imported_field.fingerprint'
};

const NUMBERED_FIELD_LABELS: [RegExp, string][] = [
	[/^login field (\d+)$/, 'item_detail.login_field'],
	[/^previous password (\d+)$/, 'item_detail.previous_password'],
	[/^website (\d+)$/, 'item_detail.website_number'],
	[/^field (\d+)$/, 'item_detail.field_number']
];

const SECTION_LABELS: Record<string, string> = {
	details: 'item_detail.details',
	'password history': 'item_detail.password_history',
	'custom fields': 'item_detail.custom_fields',
	'1password raw details': 'item_detail.raw_details'
};

export type Translate = (key: string, params?: Record<string, string | number>) => string;

function numbered(label: string, table: [RegExp, string][], t: Translate): string | null {
	const lower = label.trim().toLowerCase();
	for (const [pattern, key] of table) {
		const m = pattern.exec(lower);
		if (m) return t(key, { n: m[1] });
	}
	return null;
}

/** A field label as shown: known labels translated, any other label as stored. */
export function displayFieldLabel(label: string, t: Translate): string {
	const key = FIELD_LABELS[label.trim().toLowerCase()];
	if (key) return t(key);
	return numbered(label, NUMBERED_FIELD_LABELS, t) ?? label;
}

export function displaySectionLabel(label: string, t: Translate): string {
	const key = SECTION_LABELS[label.trim().toLowerCase()];
	if (key) return t(key);
	return numbered(label, [[/^section (\d+)$/, 'item_detail.section_number']], t) ?? label;
}
