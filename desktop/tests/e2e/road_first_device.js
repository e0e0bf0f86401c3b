// The road of a newcomer on the first device, run by the automation harness after
// road_helpers.js and a line `const ROAD = {...}` with the account to create: create the
// account, keep the Secret Key shown and save the Emergency Kit offered beside it, reach the
// vault, add a login, find it, copy its password, edit it, see it synced, and turn the
// account's second factor on; then lock and open again, trade new logins with the second
// device, change the master password and go on syncing.
// desktop_road_test judges the result.
const result = { steps };

await element('[data-action="create"]');
note('welcome');
await press('[data-action="create"]');
await type('#register-email', ROAD.email);
await type('#register-password', ROAD.password);
await type('#register-confirm', ROAD.password);
// The real estimator has rated the password before the form may be sent.
await until(() => Number(document.querySelector('.strength .bar[data-score]')?.dataset.score) >= 3, 'strength score');
await submit('[data-view="register"] form');
note('registration sent');

const shownKey = await element('[data-step="secret_key"] [data-secret-key]');
result.secretKey = shownKey.textContent.trim();
// The kit is offered beside the key: its button opens the desktop's save dialog, where the
// path is typed in, and the screen then says how the saving went.
const kit = '[data-step="secret_key"] [data-emergency-kit]';
result.kitOffered = (await element(kit + ' button')).textContent.trim();
await press(kit + ' button');
window.webkit.messageHandlers.corvaneAutomation.postMessage({ type: 'file-dialog', text: ROAD.kitPath });
result.kitOutcome = (await element(kit + ' [role="status"], ' + kit + ' [role="alert"]')).textContent.trim();
note('kit saved');
await press('[data-step="secret_key"] input[type="checkbox"]');
await press('[data-step="secret_key"] button.primary');
await element('[data-view="unlocked"]');
note('vault open');
// The first-use wizard opens by itself; this road leaves it.
await press(await element('[data-view="wizard"] .actions button.link'));
await until(() => !document.querySelector('[data-view="wizard"]'), 'the wizard closed');
result.statusAfterRegister = (await ipc('get_app_status')).value;

// A new login through the type picker and the editor.
await press('[data-view="empty-empty_vault"] button.primary');
await press('.kind');
await element('[data-view="item-editor"] form');
const editor = '[data-view="item-editor"] form';
await type(editor + ' input[data-autofocus]', ROAD.itemName);
const values = () => [...document.querySelectorAll(editor + ' .field .value input')];
await until(() => values().length >= 2, 'the login fields');
await type(values()[0], ROAD.username);
await type(values()[1], ROAD.itemPassword);
await submit(editor);
await until(() => !document.querySelector('[data-view="item-editor"]') && text().includes(ROAD.itemName), 'the saved item');
note('item saved');

// Found by the search field.
await type('#vault-filter', ROAD.itemName.slice(0, 5).toLowerCase());
await until(() => document.querySelector('[data-view="item-list"] [data-item-id]'), 'a search hit');
result.hits = [...document.querySelectorAll('[data-view="item-list"] [data-item-id]')].map((row) => row.textContent.trim());
const snapshot = (await ipc('get_vault_snapshot')).value;
result.snapshot = snapshot;
const itemId = snapshot.items[0].id;
result.item = (await ipc('get_item', { id: itemId })).value;

// Copying the password puts it on the clipboard for a while.
result.copy = await ipc('clipboard_copy', { text: ROAD.itemPassword });

// Edited through the detail's edit button.
await press(`[data-view="item-list"] [data-item-id="${itemId}"]`);
await element('[data-view="item-detail"]');
// Its attachments come from the service: none yet, and no error in their place.
await until(
	() => document.querySelector('[data-view="attachments"] p'),
	'the attachments section'
);
result.attachments = document.querySelector('[data-view="attachments"]').textContent.trim();
await press('[data-view="item-detail"] footer button');
await element(editor);
await type(editor + ' input[data-autofocus]', ROAD.editedName);
await submit(editor);
await until(() => !document.querySelector('[data-view="item-editor"]') && text().includes(ROAD.editedName), 'the edited item');
note('item edited');
result.edited = (await ipc('get_item', { id: itemId })).value;

// Everything reaches the service.
result.sync = await ipc('sync_now');
result.syncStatus = (await ipc('get_sync_status')).value;

// The second factor turned on, confirmed with a code of the program's own TOTP, and its
// recovery codes saved where the test finds them.
const setup = await ipc('two_factor_setup');
result.totpUri = setup.value.otpauth_uri;
const code = (await ipc('generate_totp', { secretUri: result.totpUri })).value;
const confirmed = await ipc('two_factor_confirm', { code });
// The code's step is this one or the one before: no later code is spent.
result.usedStep = Math.floor(Date.now() / 30000);
result.confirm = { status: confirmed.status, codes: confirmed.value.recovery_codes };
result.twoFactorStatus = (await ipc('two_factor_status')).value;
result.exported = await ipc('two_factor_export', { path: ROAD.exportPath, recoveryCodes: confirmed.value.recovery_codes });
note('second factor on');

// Locked and opened again: the session this device holds goes on, and no code is asked for
// it. The second device starts now; each sees the other's new login arrive.
const codeAsked = everShown('[data-view="banner-sync-code"]');
await lockAndOpen(ROAD.password);
note('locked and opened');
post({ type: 'message', handoff: { totpUri: result.totpUri, usedStep: result.usedStep, codes: result.confirm.codes } });
await listed(ROAD.secondNote);
note('the second device\'s login arrived');
await addLogin(ROAD.firstNote);
result.firstNoteSync = await ipc('sync_now');
result.codeAskedBeforeChange = codeAsked.shown;
note('own login synced');

// The master password changed in the settings window; the vault window locks itself after
// it and opens with the new password. This device's new session asks once for the second
// factor, in place; then it goes on syncing.
await press('[data-view="sidebar"] .foot button');
result.changed = await inSettings(`
	await press('[data-section="security"]');
	const block = '[data-block="master-password"]';
	await press(await element(block + ' .buttons button'));
	await type('#mpw-current', ${JSON.stringify(ROAD.password)});
	await type('#mpw-new', ${JSON.stringify(ROAD.newPassword)});
	await type('#mpw-confirm', ${JSON.stringify(ROAD.newPassword)});
	await submit(block + ' form');
	return (await element(block + ' [data-outcome]')).textContent.trim();`);
note('password changed');
await element('[data-view="locked"]');
await openWith(ROAD.newPassword);
note('opened with the new password');
await type(await element('[data-view="banner-sync-code"] input'), result.confirm.codes[0]);
await submit('[data-view="banner-sync-code"]');
await until(() => !document.querySelector('[data-view="banner-sync-code"]'), 'the code taken');
note('code given');
await addLogin(ROAD.afterChange);
result.afterChangeSync = await ipc('sync_now');
result.rowsAfterChange = rowNames();
await ask({ type: 'snapshot', window: 'main', name: 'first-after-change' });
note('synced after the change');
return result;
