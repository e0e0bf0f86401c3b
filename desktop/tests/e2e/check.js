// The end-to-end check's first half, run by the automation harness in the main window of
// corvane-desktop as the body of an async function, before check_vault.js. It drives the
// program through its real channels (the asset scheme, the command scheme, events) on its
// first run and reports what it saw; desktop_e2e_test judges it.
const result = {};

const until = (test) =>
	new Promise((resolve) => {
		if (test()) return resolve();
		const observer = new MutationObserver(() => {
			if (test()) {
				observer.disconnect();
				resolve();
			}
		});
		observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
	});

const ipc = async (name, body = '{}', type = 'application/json') => {
	const response = await fetch('ipc://localhost/' + encodeURIComponent(name), {
		method: 'POST',
		headers: { 'Content-Type': type },
		body
	});
	return { status: response.status, body: await response.text() };
};

// The interface came through the asset scheme and reached its first screen for a fresh
// data folder (in either of its languages).
await until(() => /Create New Account|创建新账户/.test(document.body ? document.body.innerText : ''));
result.origin = location.origin;
result.firstScreen = document.body.innerText;

// Commands through the command scheme.
result.appStatus = await ipc('get_app_status');
result.accountEmail = await ipc('get_account_email');
result.unknown = await ipc('no_such_command');
result.invalidArgs = await ipc('set_unsaved_editor', '{"dirty":"yes"}');
result.bytesForJson = await ipc('set_unsaved_editor', new Uint8Array([80, 75, 3, 4]), 'application/octet-stream');
// The tray and the menu bar take the interface's language on the main thread.
result.nativeZh = await ipc('update_native_language', '{"locale":"zh"}');
result.nativeEn = await ipc('update_native_language', '{"locale":"en"}');
result.nativeOther = await ipc('update_native_language', '{"locale":"zh-CN"}');
result.biometric = await ipc('is_biometric_available');

// Events through the page's one entry point. The interface's own handler would answer the
// exit question at once, so it is kept out of this check.
const events = [];
const waiters = new Map();
const original = window.__corvaneEvent;
const next = (name) => new Promise((resolve) => waiters.set(name, resolve));
window.__corvaneEvent = (name, payload) => {
	events.push(name);
	const waiter = waiters.get(name);
	if (waiter) {
		waiters.delete(name);
		waiter(payload);
	}
	if (name !== 'request-app-exit' && typeof original === 'function') original(name, payload);
};
const echoed = next('corvane-e2e');
result.emit = await ipc('shell:emit', JSON.stringify({ event: 'corvane-e2e', payload: { n: 1, s: '</script>' } }));
result.emitted = await echoed;

// Quitting with unsaved edits is stopped and asked about.
result.dirty = await ipc('set_unsaved_editor', '{"dirty":true}');
const question = next('request-app-exit');
window.webkit.messageHandlers.corvaneAutomation.postMessage({ type: 'request-exit' });
result.exitQuestion = await question;
result.clean = await ipc('set_unsaved_editor', '{"dirty":false}');

// Closing the main window only hides it; the program keeps running.
result.close = await ipc('shell:window_close');
result.visibleAfterClose = await ipc('shell:window_is_visible');
result.show = await ipc('shell:window_show');
result.visibleAfterShow = await ipc('shell:window_is_visible');
result.version = await ipc('shell:app_version');
result.unknownShell = await ipc('shell:no_such_operation');

// The policy in the response headers: the entry page's, and that of an asset without a
// page of its own (an SVG image opened as a document carries no policy of its own).
const violation = (doc) =>
	new Promise((resolve) =>
		doc.addEventListener('securitypolicyviolation', (e) =>
			resolve({ directive: e.effectiveDirective, policy: e.originalPolicy, blocked: e.blockedURI })
		)
	);
const pageViolation = violation(document);
const img = document.createElement('img');
img.src = 'https://example.invalid/icon.png';
document.body.appendChild(img);
result.pageViolation = await pageViolation;
img.remove();

const frame = document.createElement('iframe');
frame.style.display = 'none';
const frameLoaded = new Promise((resolve) => (frame.onload = resolve));
frame.src = '/corvane-icon.svg';
document.body.appendChild(frame);
await frameLoaded;
const frameDoc = frame.contentDocument;
result.frameType = frameDoc.contentType;
const frameViolation = violation(frameDoc);
const image = frameDoc.createElementNS('http://www.w3.org/2000/svg', 'image');
image.setAttribute('href', 'https://example.invalid/icon.png');
frameDoc.documentElement.appendChild(image);
result.frameViolation = await frameViolation;
frame.remove();

// The webview stays on the application's pages.
let refusals = 0;
let refused;
window.__corvaneAutomationRefused = () => {
	refusals += 1;
	if (refused) refused();
};
const waitRefusal = () => new Promise((resolve) => (refused = resolve));
const wait = waitRefusal();
location.href = 'http://127.0.0.1:47999/outside';
await wait;
result.refusals = refusals;
// A page cannot open windows of its own.
result.popupOpened = window.open('https://example.invalid/', '_blank') !== null;
result.hrefAfterRefusals = location.href;
result.events = events;
// What the first run showed, reported before check_vault.js goes on with an account.
window.webkit.messageHandlers.corvaneAutomation.postMessage({ type: 'message', firstRun: result });
