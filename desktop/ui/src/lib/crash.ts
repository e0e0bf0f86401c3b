// The vault window's offer, after a crash in the previous run, to export the diagnostics.

import { failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { notify } from '$lib/notices';

export async function offerCrashExport(): Promise<void> {
	let report: string | null;
	try {
		report = await invoke('get_pending_crash_report');
	} catch {
		return;
	}
	if (!report) return;
	notify('error', translate('crash.last_crash'), {
		durationMs: 10_000,
		action: {
			label: translate('crash.export_action'),
			run: () => {
				invoke('export_diagnostic_bundle')
					.then((path) => notify('success', path))
					.catch((err) => notify('error', failureText(err, 'crash.export_failed')));
			}
		}
	});
}
