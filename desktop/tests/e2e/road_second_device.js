// The same account on a second device (a fresh data folder), started with the restore link
// of the first device's Emergency Kit and run after road_helpers.js and `const ROAD = {...}`
// with the master password: the link has filled in the sign-in form, so only the password is
// typed; then reach the vault and find the item the first device made.
const result = { steps };

const email = await element('[data-view="signin"] #signin-email');
const secretKey = await element('[data-view="signin"] #signin-secret-key');
await until(() => email.value !== '' && secretKey.value !== '', 'the form filled in by the link');
note('sign-in form filled in');
result.prefilled = { email: email.value, secretKey: secretKey.value };
await type('#signin-password', ROAD.password);
await submit('[data-view="signin"] form');
note('sign-in sent');
await element('[data-view="unlocked"]');
note('vault open');
await until(() => text().includes(ROAD.editedName), 'the synced item');
result.snapshot = (await ipc('get_vault_snapshot')).value;
result.status = (await ipc('get_app_status')).value;
result.syncStatus = (await ipc('get_sync_status')).value;
return result;
