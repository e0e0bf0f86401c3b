// The same account on a second device (a fresh data folder), started with the restore link
// of the first device's Emergency Kit and run after road_helpers.js and `const ROAD = {...}`
// with the master password and the first device's authenticator: the link has filled in the
// sign-in form, so only the password is typed; the second factor is given, then reach the
// vault and find the item the first device made. Then lock and open again, trade new logins
// with the first device, and after its master password change sign in again with the new
// password, which from then on opens this vault.
const result = { steps };

const email = await element('[data-view="signin"] #signin-email');
const secretKey = await element('[data-view="signin"] #signin-secret-key');
await until(() => email.value !== '' && secretKey.value !== '', 'the form filled in by the link');
note('sign-in form filled in');
result.prefilled = { email: email.value, secretKey: secretKey.value };
await type('#signin-password', ROAD.password);
await submit('[data-view="signin"] form');
note('sign-in sent');

// The account asks for its second factor: a code of a step the first device did not
// spend, computed here as any authenticator would.
await element('[data-step="two_factor"] #second-factor-code');
note('second factor asked');
const step = Math.max(Math.floor(Date.now() / 30000), ROAD.usedStep + 1);
result.code = await totpAt(ROAD.totpUri, step);
await type('#second-factor-code', result.code);
await submit('[data-step="two_factor"]');
note('code sent');
await element('[data-view="unlocked"]');
note('vault open');
// The first-use wizard, which the first device has seen and left, is left here too: it
// shows once its setting is read after an unlock.
await ipc('set_setting', { key: 'first_use_wizard_done', value: 'true' });
await until(() => text().includes(ROAD.editedName), 'the synced item');
result.snapshot = (await ipc('get_vault_snapshot')).value;
result.status = (await ipc('get_app_status')).value;
result.syncStatus = (await ipc('get_sync_status')).value;

// Locked and opened again without a code; a login of its own reaches the first device, and
// the first device's comes here.
const codeAsked = everShown('[data-view="banner-sync-code"]');
await lockAndOpen(ROAD.password);
note('locked and opened');
await addLogin(ROAD.secondNote);
result.secondNoteSync = await ipc('sync_now');
const reauth = '[data-view="banner-reauth"]';
// The first device changes the master password once it has sent its login: should this
// device hear of the change first, its login comes with the sign-in below.
await until(() => rowNames().some((row) => row.includes(ROAD.firstNote)) || document.querySelector(reauth), 'the first device\'s login');
result.firstNoteBeforeChange = rowNames().some((row) => row.includes(ROAD.firstNote));
result.codeAskedBeforeChange = codeAsked.shown;

// The change made there: this device is asked to sign in again, and does, with the new
// password and a recovery code; from then on the new password opens this vault.
result.reauthBanner = (await element(reauth)).textContent.trim();
await ask({ type: 'snapshot', window: 'main', name: 'second-reauth-banner' });
await press(reauth + ' button.primary');
await element('[data-view="reauth"] #signin-password');
note('sign-in again asked');
await type('[data-view="reauth"] #signin-password', ROAD.newPassword);
await submit('[data-view="reauth"] form');
const refused = '[data-view="reauth"] [role="alert"]';
await until(() => document.querySelector('[data-step="two_factor"] #second-factor-code') || document.querySelector(refused), 'the second factor asked');
if (document.querySelector(refused)) throw new Error('sign-in again refused: ' + text());
await type('#second-factor-code', ROAD.codes[1]);
await submit('[data-step="two_factor"]');
await element('[data-view="unlocked"]');
note('signed in again');
await listed(ROAD.afterChange);
await lockAndOpen(ROAD.newPassword);
note('opened with the new password');
result.rowsAfterChange = rowNames();
result.afterChangeSync = await ipc('sync_now');
await ask({ type: 'snapshot', window: 'main', name: 'second-after-change' });
return result;
