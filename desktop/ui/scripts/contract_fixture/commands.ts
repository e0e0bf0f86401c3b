// A command map with planted faults against the program's real command table: each
// command below disagrees with it in one way (see expected.txt), except the last two,
// which agree.
interface Command<Args, Result> {
	args: Args;
	result: Result;
}
type NoArgs = Record<string, never>;

export interface Commands {
	// An argument renamed on one side only.
	get_item: Command<{ itemId: string }, unknown>;
	// A required argument marked optional, and a number sent as a string.
	set_auto_lock_timeout: Command<{ seconds?: string }, null>;
	// A value the command's enumeration does not have.
	preview_import_data: Command<
		{ source: 'chrome_csv' | 'keepass_xml'; content: string; mapping: null },
		unknown
	>;
	// A field of an argument record misnamed, and null sent where none is taken.
	generate_password: Command<
		{ req: { length: number; upper: boolean; lowercase: boolean; digits: boolean; symbols: boolean } | null },
		{ password: string; score: number; crack_time: string }
	>;
	// A result that may be null, expected always.
	get_favicon: Command<{ domain: string }, { domain: string; data_base64: string; content_type: string }>;
	// A raw-body command listed among the JSON ones.
	commit_onepassword_pux: Command<NoArgs, unknown>;
	// A name the table does not have.
	get_item_history: Command<{ id: string }, unknown>;
	// Agree: an optional argument may be sent or left out.
	clipboard_copy: Command<{ text: string; clearAfterSecs?: number }, null>;
	get_setting: Command<{ key: string }, string | null>;
}
