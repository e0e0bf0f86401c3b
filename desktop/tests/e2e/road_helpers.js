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
