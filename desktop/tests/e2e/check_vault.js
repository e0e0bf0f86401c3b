// The end-to-end check's second half, run after check.js, road_helpers.js (with post, ask
// and inSettings) and a line `const ACCOUNT = {...}` with an account the test made at its
// cloud service: sign in as on a new device; a login the browser bridge saves and an item
// another device syncs appear in the open list by themselves; the menu bar and the tray
// follow the interface's language; the person's input in either window holds the auto-lock
// off, at most one stamp a few seconds, while the page's background calls do not, and an
// idle window locks; the editor's unsaved draft comes back after that lock. The test answers
// the `ask` messages (see desktop_e2e_test) and judges the result.
const vault = { steps };
result.vault = vault;
// What the test does from outside, as another program would; its effect is what this page
// waits for.
const testDoes = (what) => post({ type: 'message', ask: what });
const row = (name) =>
	[...document.querySelectorAll('[data-view="item-list"] [data-item-id]')].find((r) => r.textContent.includes(name));
const menus = async (test, what) => {
	for (let i = 0; i < 200; i++) {
		const shown = await ask({ type: 'window' });
		if (test(shown)) return shown;
	}
	throw new Error('the menus never showed ' + what);
};

// Signed in on this new device with the account's e-mail, Secret Key and password.
await press('[data-action="signin"]');
await type('#signin-email', ACCOUNT.email);
await type('#signin-secret-key', ACCOUNT.secretKey);
await type('#signin-password', ACCOUNT.password);
await submit('[data-view="signin"] form');
await element('[data-view="unlocked"]');
await press(await element('[data-view="wizard"] .actions button.link'));
await until(() => !document.querySelector('[data-view="wizard"]'), 'the wizard closed');
note('signed in');

// A login the browser bridge saves shows up in the open list.
testDoes('bridge-save');
await until(() => row(ACCOUNT.bridgeName), 'the login the bridge saved');
note('bridge login listed');

// The language chosen in the settings window: the menu bar and the tray follow.
await press('[data-view="sidebar"] .foot button');
await inSettings(`await element('[data-section-shown="general"] h1'); return true;`);
// The menus in the language the interface took from the system at its start.
vault.startLanguage = document.documentElement.lang;
vault.startMenus = await ask({ type: 'window' });
await inSettings(`await type('#language', 'zh'); await until(() => document.documentElement.lang === 'zh-CN', 'Chinese'); return true;`);
await until(() => document.documentElement.lang === 'zh-CN', 'the vault window in Chinese');
vault.chineseMenus = await menus((m) => m.menuBar.includes('编辑'), 'Chinese');
vault.chineseShot = await ask({ type: 'snapshot', window: 'main', name: 'vault-zh' });
await inSettings(`await type('#language', 'en'); await until(() => document.documentElement.lang === 'en', 'English'); return true;`);
await until(() => document.documentElement.lang === 'en', 'the vault window in English');
vault.englishAgain = await menus((m) => m.menuBar.includes('Edit'), 'English again');
note('menus followed the language');

// The bridge's login opened in the editor, the caret at the end of its name.
await press(row(ACCOUNT.bridgeName));
await element('[data-view="item-detail"] footer');
await press('[data-view="item-detail"] footer button');
const name = await element('[data-view="item-editor"] form input[data-autofocus]');
await until(() => name.value === ACCOUNT.bridgeName, 'the editor filled in');
// The editor rates the stored password once it is open, a command of its own: rated before
// the clock is held.
await until(() => document.querySelector('[data-view="item-editor"] .strength'), 'the password rated');
name.focus();
name.setSelectionRange(name.value.length, name.value.length);
vault.timeout = await ipc('set_auto_lock_timeout', { seconds: 60 });

// From here on the auto-lock's clock moves only by the probe's advances, and each probe
// looks once as the checker does (see Automation). A key of the person's is a real key
// through the X server; it has passed the window once the field has taken it in.
const probe = (advance) => ask({ type: 'auto-lock', advance });
const typeKey = (key) =>
	new Promise((resolve) => {
		const before = name.value;
		const seen = () => {
			if (name.value !== before + key) return;
			name.removeEventListener('input', seen);
			resolve();
		};
		name.addEventListener('input', seen);
		note('typing ' + key);
		post({ type: 'key', key });
	});
const activity = {};
vault.activity = activity;
activity.start = await probe(0);
activity.beforeKey = await probe(30);
await typeKey('x');
activity.afterKey = await probe(0);
// A second key three seconds later is not stamped again.
await probe(3);
await typeKey('y');
activity.afterSecondKey = await probe(0);
// A click in the main window, on the name field: the page is not told of it the way a key
// shows, so the probe is asked until the click has been taken in.
await probe(30);
const box = name.getBoundingClientRect();
post({ type: 'click', x: box.left + box.width / 2, y: box.top + box.height / 2 });
note('clicking');
for (let i = 0; i < 200 && !activity.afterClick; i++) {
	const looked = await probe(0);
	if (looked.idle === 0) activity.afterClick = looked;
}
// A key in the settings window.
await probe(30);
await inSettings(`window.__keyPressed = new Promise((resolve) => addEventListener('keydown', (e) => resolve(e.key), { once: true })); return true;`);
note('a key in the settings window');
post({ type: 'key', key: 'Shift_L', window: 'settings' });
activity.settingsKey = await inSettings('return await window.__keyPressed;');
activity.afterSettingsKey = await probe(0);

// Then no input: an item another device saves arrives by sync and is listed, which the page
// reloads for in the background, and the window locks once the time-out has passed.
const watchCommands = () => {
	const sent = {};
	const pageFetch = window.fetch.bind(window);
	window.fetch = (input, init) => {
		const command = decodeURIComponent(String(input).replace('ipc://localhost/', ''));
		const kind = new Headers(init?.headers).get('Corvane-Activity') === 'background' ? 'background' : 'asked';
		sent[kind] = [...(sent[kind] || []), command];
		return pageFetch(input, init);
	};
	window.__commandsSent = sent;
	return true;
};
watchCommands();
await inSettings(`(${watchCommands})(); return true;`);
const sent = window.__commandsSent;
activity.idle = await probe(30);
testDoes('sync-write');
await until(() => row(ACCOUNT.syncedName), 'the item that arrived by sync');
await until(() => (sent.background || []).includes('get_vault_snapshot'), 'the reload in the background');
activity.afterSync = await probe(0);
activity.commands = { main: sent, settings: JSON.parse(await inSettings('return JSON.stringify(window.__commandsSent ?? null);')) };
activity.lock = await probe(30);
if (!activity.lock.locked) throw new Error('still unlocked when idle: ' + JSON.stringify(activity));
await element('[data-view="locked"]');
note('locked when idle');

// Unlocked again (this device's keyring holds no Secret Key, so it is asked for): the
// editor is back with what was typed.
await type('[data-view="locked"] input[type="password"]', ACCOUNT.password);
await submit('[data-view="locked"] form');
await until(() => document.querySelector('[data-secret-key-field]') || document.querySelector('[data-view="unlocked"]'), 'the unlock');
if (document.querySelector('[data-secret-key-field]')) {
	await type('[data-secret-key-field]', ACCOUNT.secretKey);
	await submit('[data-view="locked"] form');
}
await element('[data-view="unlocked"]');
const kept = await element('[data-view="item-editor"] form input[data-autofocus]');
vault.keptName = kept.value;
vault.keptShot = await ask({ type: 'snapshot', window: 'main', name: 'draft-kept' });
note('draft kept');
return result;
