// The vault tools on a newcomer's first day, run by the automation harness after
// road_helpers.js and a line `const ROAD = {...}`: the first-use wizard after registering,
// a CSV of the person's own dropped on the import dialog and imported, one of
// its items deleted and, once the undo notice has gone, restored from Recently Deleted, and a
// passphrase generated with chosen options and copied. desktop_road_test judges the result.
const result = { steps };
const rows = () => [...document.querySelectorAll('[data-view="item-list"] [data-item-id]')].map((r) => r.textContent.trim());

await element('[data-action="create"]');
await press('[data-action="create"]');
await type('#register-email', ROAD.email);
await type('#register-password', ROAD.password);
await type('#register-confirm', ROAD.password);
await until(() => Number(document.querySelector('.strength .bar[data-score]')?.dataset.score) >= 3, 'strength score');
await submit('[data-view="register"] form');
await element('[data-step="secret_key"] [data-secret-key]');
await press('[data-step="secret_key"] input[type="checkbox"]');
await press('[data-step="secret_key"] button.primary');
await element('[data-view="unlocked"]');
note('vault open');

// The wizard opens by itself; its steps are skipped to the end and it is finished.
const wizard = await element('[data-view="wizard"]');
result.wizardFirst = wizard.textContent;
const wizardButton = (label) => [...wizard.querySelectorAll('.actions button')].find((b) => b.textContent.trim() === label);
await press(wizardButton('Skip'));
await press(wizardButton('Skip'));
// This platform has no Touch ID, so the wizard offers no step for it.
await element('[data-wizard-step="extension"]');
result.wizardTouchId = document.querySelector('[data-wizard-step="touchid"]') !== null;
await press(wizardButton('Finish'));
await until(() => !document.querySelector('[data-view="wizard"]'), 'the wizard closed');
result.wizardDone = (await ipc('get_setting', { key: 'first_use_wizard_done' })).value;
note('wizard finished');

// The empty vault's import button, and the person's CSV file dropped on the dialog.
await press('[data-view="empty-empty_vault"] button.plain');
const target = await element('[data-view="import-export"] [data-ie-view="main"]');
const dropped = new DataTransfer();
dropped.items.add(new File([ROAD.csv], 'passwords.csv', { type: 'text/csv' }));
target.dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
await element('[data-ie-view="mapping"]');
result.mapping = Object.fromEntries([...document.querySelectorAll('[data-map]')].map((s) => [s.dataset.map, s.value]));
await press('[data-view="import-export"] .actions button.primary');
result.preview = (await element('[data-ie-view="preview"]')).textContent;
await press('[data-view="import-export"] .actions button.primary');
result.imported = (await element('[data-import-result]')).textContent.trim();
await press('[data-view="import-export"] .actions button.primary');
await until(() => !document.querySelector('[data-view="import-export"]') && rows().length === ROAD.names.length, 'the imported items');
result.rows = rows();
note('imported');

// One item deleted from its detail; the undo notice goes by itself.
const snapshot = (await ipc('get_vault_snapshot')).value;
const victim = snapshot.items.find((i) => i.name === ROAD.names[0]);
await press(`[data-view="item-list"] [data-item-id="${victim.id}"]`);
await element('[data-view="item-detail"]');
await press('[data-view="item-detail"] footer button.danger');
await until(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Undo'), 'the undo notice');
await until(() => ![...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Undo'), 'the undo notice gone');
result.afterDelete = rows();
note('deleted');

// Recently Deleted, opened as the application menu opens it, restores the item.
await ipc('shell:emit', { event: 'menu-open-trash', payload: null });
const row = await element(`[data-trash-id="${victim.id}"]`);
result.trashRow = row.textContent.trim();
await press([...row.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Restore'));
await element('[data-view="tool-trash"] .state');
await press([...document.querySelectorAll('[data-view="sidebar"] button')].find((b) => b.textContent.includes('All Items')));
await until(() => rows().length === ROAD.names.length, 'the restored item in the list');
result.afterRestore = rows();
result.trashAfter = (await ipc('list_trash')).value;
note('restored');

// The generator by its shortcut, a passphrase of seven words joined by dots, in lower case.
post({ type: 'key', key: 'g', control: true });
await element('[data-view="tool-generator"] [data-generated]');
await press([...document.querySelectorAll('[data-view="tool-generator"] [role="tab"]')][1]);
await type(await element('[data-option="words"]'), '7');
await press('[data-separator="."]');
const capitalize = await element('[data-option="capitalize"]');
capitalize.click();
// Seven words and the number as an element of its own: eight parts.
const shaped = (text) => {
	const parts = text.split('.');
	return parts.length === 8 && parts.every((p) => /^[a-z0-9]+$/.test(p)) && parts.filter((p) => /^[0-9]+$/.test(p)).length === 1;
};
const generated = await until(() => {
	const text = document.querySelector('[data-generated]')?.textContent ?? '';
	return shaped(text) ? text : null;
}, 'a passphrase of the chosen shape');
result.passphrase = generated;
await press([...document.querySelectorAll('[data-view="tool-generator"] button.primary')].find((b) => b.textContent.trim() === 'Copy Passphrase'));
result.recent = (await element('[data-view="tool-generator"] .recent li code')).textContent;
note('passphrase copied');
return result;
