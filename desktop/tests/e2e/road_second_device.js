// The same account on a second device (a fresh data folder), run after road_helpers.js and
// `const ROAD = {...}` with the e-mail, password and the Secret Key the first device showed
// and its authenticator: sign in with the second factor, reach the vault and find the item
// the first device made.
const result = { steps };

await element('[data-action="signin"]');
note('welcome');
await press('[data-action="signin"]');
await type('#signin-email', ROAD.email);
await type('#signin-secret-key', ROAD.secretKey);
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
