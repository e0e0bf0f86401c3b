// Shared by the road scripts: they drive the interface as a user does (typing into its
// fields, pressing its buttons) and wait for what the screen shows, never for a time.
const steps = [];
const note = (what) => {
	steps.push(what);
	window.webkit.messageHandlers.corvaneAutomation.postMessage({ type: 'message', step: what });
};
const text = () => (document.body ? document.body.innerText : '');
const until = (test, what) =>
	new Promise((resolve, reject) => {
		const check = () => {
			try {
				const found = test();
				if (found) return resolve(found), true;
			} catch (e) {
				return reject(e), true;
			}
			return false;
		};
		if (check()) return;
		const observer = new MutationObserver(() => {
			if (check()) observer.disconnect();
		});
		observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
		// Reported by the test's own time-out if it never comes; named so the failure says where.
		note('waiting for ' + what);
	});
const element = (selector) => until(() => document.querySelector(selector), selector);
// Sets a field the way typing does, so the interface's bindings see it.
const type = async (selector, value) => {
	const field = typeof selector === 'string' ? await element(selector) : selector;
	const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set;
	field.focus();
	setter.call(field, value);
	field.dispatchEvent(new Event('input', { bubbles: true }));
	field.dispatchEvent(new Event('change', { bubbles: true }));
};
const press = async (selector) => {
	const target = typeof selector === 'string' ? await element(selector) : selector;
	await until(() => !target.disabled, 'enabled ' + (typeof selector === 'string' ? selector : target.textContent));
	target.click();
};
const submit = async (selector) => (await element(selector)).requestSubmit();
const post = (what) => window.webkit.messageHandlers.corvaneAutomation.postMessage(what);
// A request to the harness that it answers (a snapshot, the windows, a step in another window).
const replies = new Map();
let asked = 0;
window.__corvaneAutomationReply = (id, value) => {
	const answer = replies.get(id);
	replies.delete(id);
	if (answer) answer(value);
};
const ask = (what) =>
	new Promise((resolve) => {
		const id = String(++asked);
		replies.set(id, resolve);
		post({ ...what, id });
	});
// A step in the settings window's page, with the same helpers as here.
const HELPERS = `const steps = []; const note = ${note}; const text = ${text}; const until = ${until}; const element = ${element}; const type = ${type}; const press = ${press}; const submit = ${submit};`;
const inSettings = async (body) => {
	const value = await ask({ type: 'eval', window: 'settings', code: HELPERS + body });
	if (value && value.error) throw new Error('in the settings window: ' + value.error);
	return value;
};
const ipc = async (name, args = {}) => {
	const response = await fetch('ipc://localhost/' + encodeURIComponent(name), {
		method: 'POST',
		headers: { 'Content-Type': 'application/json' },
		body: JSON.stringify(args)
	});
	const body = await response.text();
	let value = body;
	try {
		value = JSON.parse(body);
	} catch {}
	return { status: response.status, value };
};
// Locked from the title bar, as after a break, and opened again with `password`.
const lockAndOpen = async (password) => {
	await press('[data-view="titlebar"] [data-action="lock"]');
	await openWith(password);
};
const openWith = async (password) => {
	await type(await element('[data-view="locked"] form input[type="password"]'), password);
	await submit('[data-view="locked"] form');
	const refused = '[data-view="locked"] [role="alert"]';
	await until(() => document.querySelector('[data-view="unlocked"]') || document.querySelector(refused), 'the vault open');
	if (document.querySelector(refused)) throw new Error('unlock refused: ' + text());
};
const rowNames = () => [...document.querySelectorAll('[data-view="item-list"] [data-item-id]')].map((row) => row.textContent.trim());
const listed = (name) => until(() => rowNames().some((row) => row.includes(name)), 'the item ' + name);
// A login of just a name, through the title bar's New, the type picker and the editor.
const addLogin = async (name) => {
	await press('[data-view="titlebar"] button.primary');
	await press('.kind');
	const editor = '[data-view="item-editor"] form';
	await type(editor + ' input[data-autofocus]', name);
	await submit(editor);
	await until(() => !document.querySelector('[data-view="item-editor"]'), 'the editor closed');
	await listed(name);
};
// Whether the window has shown `selector` since this was called.
const everShown = (selector) => {
	const seen = { shown: !!document.querySelector(selector) };
	new MutationObserver(() => {
		if (document.querySelector(selector)) seen.shown = true;
	}).observe(document.documentElement, { subtree: true, childList: true });
	return seen;
};
// RFC 6238 code (SHA-1, six digits) of the otpauth URI's secret at a time step.
const totpAt = async (uri, step) => {
	const secret = /[?&]secret=([A-Z2-7]+)/.exec(uri)[1];
	const bytes = [];
	let bits = 0;
	let value = 0;
	for (const c of secret) {
		value = (value << 5) | 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'.indexOf(c);
		bits += 5;
		if (bits >= 8) {
			bytes.push((value >>> (bits - 8)) & 0xff);
			bits -= 8;
		}
	}
	const counter = new Uint8Array(8);
	new DataView(counter.buffer).setUint32(4, step);
	const key = await crypto.subtle.importKey('raw', new Uint8Array(bytes), { name: 'HMAC', hash: 'SHA-1' }, false, ['sign']);
	const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, counter));
	const at = mac[19] & 0x0f;
	const number = ((mac[at] & 0x7f) << 24) | (mac[at + 1] << 16) | (mac[at + 2] << 8) | mac[at + 3];
	return String(number % 1000000).padStart(6, '0');
};
