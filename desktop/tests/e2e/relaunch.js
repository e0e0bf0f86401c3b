// Run by desktop_e2e_test: the first run stores a mark in the web storage and asks the
// shell to relaunch the program; the relaunched copy reports the mark it finds.
const KEY = 'corvane.e2e.relaunch';
const before = localStorage.getItem(KEY);
if (before === null) {
	localStorage.setItem(KEY, 'stored before the restart');
	const response = await fetch('ipc://localhost/shell:relaunch', {
		method: 'POST',
		headers: { 'Content-Type': 'application/json' },
		body: '{}'
	});
	return { phase: 'first', relaunch: response.status };
}
return { phase: 'second', stored: before };
