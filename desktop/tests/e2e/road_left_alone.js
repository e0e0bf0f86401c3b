// A newcomer's session left alone, run by the automation harness after road_helpers.js and a
// line `const ROAD = {...}`: under the C locale the first screen is in English; the window
// has its title and a menu bar with Quit; the vault, left without input while the
// notification refresh runs, locks by itself; and Control+Q quits through the unsaved-edit
// question. The program ends before a result could be returned, so what was seen is posted
// as a message just before the last step. desktop_road_test judges it.
const seen = { steps };

// The notification centre refreshes every five minutes; here every second, so that it runs
// many times within the auto-lock's limit. Only its period changes.
const REFRESH_MS = 300000;
const pageSetInterval = window.setInterval.bind(window);
window.setInterval = (run, ms, ...rest) => pageSetInterval(run, ms === REFRESH_MS ? 1000 : ms, ...rest);
// The commands the page sends, counted as they go out, background calls apart.
seen.background = {};
const sent = [];
const sentWaiters = [];
const pageFetch = window.fetch.bind(window);
window.fetch = async (input, init) => {
	const name = decodeURIComponent(String(input).replace('ipc://localhost/', ''));
	if (new Headers(init?.headers).get('Corvane-Activity') === 'background') {
		seen.background[name] = (seen.background[name] || 0) + 1;
	}
	const response = await pageFetch(input, init);
	sent.push({ name, body: typeof init?.body === 'string' ? init.body : '' });
	for (const waiter of sentWaiters.splice(0)) waiter();
	return response;
};
const answered = (test, what) =>
	new Promise((resolve) => {
		const check = () => (sent.some(test) ? (resolve(), true) : false);
		if (check()) return;
		note('waiting for ' + what);
		const again = () => check() || sentWaiters.push(again);
		sentWaiters.push(again);
	});

await element('[data-action="create"]');
seen.language = document.documentElement.lang;
seen.firstScreen = text();
post({ type: 'window' });
note('welcome');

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
note('vault open');
// The first-use wizard opens by itself; this road leaves it.
await press(await element('[data-view="wizard"] .actions button.link'));
await until(() => !document.querySelector('[data-view="wizard"]'), 'the wizard closed');

// Left alone with a short auto-lock: it must lock by itself, though the page keeps
// refreshing in the background. Setting it is the last thing the person does.
seen.timeout = await ipc('set_auto_lock_timeout', { seconds: ROAD.autoLockSeconds });
const idleFrom = Date.now();
let giveUp;
await Promise.race([
	element('[data-view="locked"]'),
	new Promise((_, reject) => {
		giveUp = setTimeout(() => reject(new Error('still unlocked after 60 s: ' + JSON.stringify(seen.background))), 60000);
	})
]);
clearTimeout(giveUp);
seen.lockedAfterMs = Date.now() - idleFrom;
note('locked by itself');

// Back in, and the auto-lock long again for the rest of the road, once the page has applied
// the stored one as it does at each unlock.
const beforeUnlock = sent.length;
await type('[data-view="locked"] input[type="password"]', ROAD.password);
await submit('[data-view="locked"] form');
await element('[data-view="unlocked"]');
await answered((s) => sent.indexOf(s) >= beforeUnlock && s.name === 'set_auto_lock_timeout', 'the stored auto-lock applied');
await ipc('set_auto_lock_timeout', { seconds: 3600 });
note('unlocked again');

// An edit not yet saved, then Control+Q: the program asks first.
await press('[data-view="empty-empty_vault"] button.primary');
await press('.kind');
await type('[data-view="item-editor"] form input[data-autofocus]', 'Draft not saved');
await answered((s) => s.name === 'set_unsaved_editor' && s.body.includes('true'), 'the unsaved edit reported');
post({ type: 'key', key: 'q', control: true });
await element('[aria-labelledby="unsaved-title"]');
note('asked about the unsaved edit');
seen.asked = true;
post({ type: 'message', seen });
await press('[aria-labelledby="unsaved-title"] button.danger');
// The program quits here; nothing after this runs.
await new Promise(() => {});
