// Run by desktop_e2e_test in a first instance of corvane-desktop: tells the test it is up,
// then follows the application status through the real command until the account the test
// stores appears ("first_run" becomes "locked").
const status = async () => {
	const response = await fetch('ipc://localhost/get_app_status', {
		method: 'POST',
		headers: { 'Content-Type': 'application/json' },
		body: '{}'
	});
	return JSON.parse(await response.text());
};
const seen = [await status()];
window.webkit.messageHandlers.corvaneAutomation.postMessage({ type: 'up' });
for (;;) {
	const now = await status();
	if (now !== seen[seen.length - 1]) seen.push(now);
	if (now === 'locked') break;
}
return { seen };
