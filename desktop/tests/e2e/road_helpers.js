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
