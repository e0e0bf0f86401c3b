// The same account on a second device (a fresh data folder), started with the restore link
// of the first device's Emergency Kit and run after road_helpers.js and `const ROAD = {...}`
// with the master password and the first device's authenticator: the link has filled in the
// sign-in form, so only the password is typed; the second factor is given, then reach the
// vault and find the item the first device made.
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
await until(() => text().includes(ROAD.editedName), 'the synced item');
result.snapshot = (await ipc('get_vault_snapshot')).value;
result.status = (await ipc('get_app_status')).value;
result.syncStatus = (await ipc('get_sync_status')).value;
return result;
