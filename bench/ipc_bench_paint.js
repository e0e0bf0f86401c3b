// Run by corvane-desktop's automation harness for bench/ipc_bench: reports once the
// interface's first screen has been painted (the second animation frame after its first
// control appeared), then lets the program exit.
const until = (test) =>
	new Promise((resolve) => {
		if (test()) return resolve();
		const observer = new MutationObserver(() => {
			if (test()) {
				observer.disconnect();
				resolve();
			}
		});
		observer.observe(document.documentElement, { subtree: true, childList: true });
	});
await until(() => document.querySelector('#app button'));
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
window.webkit.messageHandlers.corvaneAutomation.postMessage({ type: 'painted' });
return null;
