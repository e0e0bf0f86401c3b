// Run by corvane-desktop's automation harness for bench/ipc_bench: round trips of a
// no-op command from page script to the backend and back, once the interface shows its
// first screen. The page clock ticks in whole milliseconds, so round trips are timed in
// batches and each batch gives its mean.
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

const noop = () =>
	fetch('ipc://localhost/set_unsaved_editor', {
		method: 'POST',
		headers: { 'Content-Type': 'application/json' },
		body: '{"dirty":false}'
	}).then((response) => response.text());

const BATCHES = 200;
const PER_BATCH = 25;
for (let i = 0; i < 50; i += 1) await noop(); // warm-up
const batches = [];
for (let b = 0; b < BATCHES; b += 1) {
	const start = performance.now();
	for (let i = 0; i < PER_BATCH; i += 1) await noop();
	batches.push((performance.now() - start) / PER_BATCH);
}
return { batch_size: PER_BATCH, mean_ms_per_batch: batches };
