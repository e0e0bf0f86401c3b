// The settings window used as a person uses it, run by the automation harness after
// road_helpers.js and a line `const ROAD = {...}`: opened from the sidebar and from the menu
// (one window, brought to the general section), the language switched there and followed by
// both windows, a clipboard delay chosen there clearing a copied password after it, and the
// shortest auto-lock locking the vault with no input, which also closes the settings window.
// desktop_road_test judges the result.
const result = { steps };
const heading = `document.querySelector('[data-section-shown] h1')?.textContent`;
// Reads a setting until it holds `value`: the settings window's save has reached the vault.
const stored = async (read, value, what) => {
	for (let i = 0; i < 500; i++) if ((await read()) === value) return true;
	throw new Error('never stored: ' + what);
};

await press('[data-action="create"]');
await type('#register-email', ROAD.email);
await type('#register-password', ROAD.password);
await type('#register-confirm', ROAD.password);
await until(() => Number(document.querySelector('.strength .bar[data-score]')?.dataset.score) >= 3, 'strength score');
await submit('[data-view="register"] form');
await element('[data-step="secret_key"] [data-secret-key]');
await press('[data-step="secret_key"] input[type="checkbox"]');
await press('[data-step="secret_key"] button.primary');
await element('[data-view="unlocked"]');
// The first-use wizard opens by itself; this road leaves it.
await press(await element('[data-view="wizard"] .actions button.link'));
await until(() => !document.querySelector('[data-view="wizard"]'), 'the wizard closed');
note('vault open');

// A login to copy from.
await press('[data-view="empty-empty_vault"] button.primary');
await press('.kind');
const editor = '[data-view="item-editor"] form';
await type(editor + ' input[data-autofocus]', ROAD.itemName);
const values = () => [...document.querySelectorAll(editor + ' .field .value input')];
await until(() => values().length >= 2, 'the login fields');
await type(values()[0], 'someone');
await type(values()[1], ROAD.itemPassword);
await submit(editor);
await until(() => !document.querySelector('[data-view="item-editor"]') && text().includes(ROAD.itemName), 'the saved item');
// The delay stored before starts long, so only the one chosen below can clear in time.
await ipc('set_setting', { key: 'clipboard_clear_delay', value: '120' });
note('item saved');

// From the sidebar: the settings window at the general section.
await press('[data-view="sidebar"] .foot button');
result.fromSidebar = await inSettings(`
	await until(() => document.querySelector('[data-section-shown="general"] h1'), 'the general section');
	return { heading: ${heading}, title: document.title, path: location.pathname + location.search };`);
await inSettings(`await press('[data-section="security"]'); await element('[data-section-shown="security"]'); return true;`);
// From the menu, while it is open: the same window comes back to the general section.
post({ type: 'menu', action: 'preferences' });
result.fromMenu = await inSettings(`await element('[data-section-shown="general"]'); return ${heading};`);
result.windows = await ask({ type: 'windows' });
note('settings opened twice');

// The language chosen in the settings window: both windows follow at once.
await inSettings(`await type('#language', 'zh'); await until(() => ${heading} === '通用', 'the Chinese heading'); return true;`);
await until(() => document.documentElement.lang === 'zh-CN' && text().includes('所有条目'), 'the vault window in Chinese');
result.chinese = {
	vault: document.querySelector('[data-view="sidebar"]').innerText,
	settings: await inSettings(`return document.querySelector('.sections').innerText;`)
};
result.chineseShot = await ask({ type: 'snapshot', window: 'settings', name: 'settings-zh' });
await inSettings(`await type('#language', 'en'); await until(() => ${heading} === 'General', 'the English heading'); return true;`);
await until(() => document.documentElement.lang === 'en' && text().includes('All Items'), 'the vault window in English');
result.englishShot = await ask({ type: 'snapshot', window: 'settings', name: 'settings-en' });
result.locale = (await ipc('get_setting', { key: 'locale' })).value;
note('language followed');

// The clipboard delay chosen there: a password copied in the vault window is cleared after it.
await inSettings(`
	await press('[data-section="security"]');
	const delay = await element('#clipboard-delay');
	await until(() => !delay.disabled, 'the delay control');
	await type(delay, '20');
	return true;`);
await stored(async () => (await ipc('get_setting', { key: 'clipboard_clear_delay' })).value, '20', 'the clipboard delay');
await press(`[data-view="item-list"] [data-item-id]`);
await element('[data-view="item-detail"]');
const copiedAt = Date.now();
window.dispatchEvent(new KeyboardEvent('keydown', { key: 'C', ctrlKey: true, shiftKey: true, bubbles: true }));
await until(() => text().includes('Will clear from the clipboard in 20s'), 'the copy notice');
result.copied = (await ask({ type: 'clipboard' })) === ROAD.itemPassword;
result.afterClear = await ask({ type: 'clipboard-change', from: ROAD.itemPassword });
result.clearedAfterMs = Date.now() - copiedAt;
note('clipboard cleared');

// What either window sends while nobody touches anything, apart from background calls.
const watchIdle = () => {
	const pageFetch = window.fetch.bind(window);
	window.fetch = (input, init) => {
		if (window.__idle && new Headers(init?.headers).get('Corvane-Activity') !== 'background') {
			const name = decodeURIComponent(String(input).replace('ipc://localhost/', ''));
			window.webkit.messageHandlers.corvaneAutomation.postMessage({ type: 'message', sentWhileIdle: name, window: location.pathname });
		}
		return pageFetch(input, init);
	};
};
watchIdle();
await inSettings(`(${watchIdle})(); return true;`);

// The shortest auto-lock, chosen there; then nobody touches anything.
await inSettings(`
	const lock = await element('#auto-lock');
	await type(lock, '1');
	return true;`);
await stored(async () => (await ipc('get_auto_lock_timeout')).value, 60, 'the auto-lock');
const idleFrom = Date.now();
window.__idle = true;
await inSettings('window.__idle = true; return true;');
await element('[data-view="locked"]');
result.lockedAfterMs = Date.now() - idleFrom;

// The settings window goes with the unlocked vault.
for (let i = 0; i < 500 && (await ask({ type: 'windows' })).includes('settings'); i++);
result.windowsAfterLock = await ask({ type: 'windows' });
note('locked by itself');
return result;
