// Links with the scheme "corvane" that reach the vault window: a restore link from the
// Emergency Kit and a password-reset link from the reset e-mail. Anything that does not match
// the expected shape exactly is ignored.

import { getCurrentDeepLinks, listen, type Unlisten } from '$lib/ipc';
import { translate } from '$lib/i18n';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { firstRunStep, signInPrefill } from '$lib/stores/entry';

export type DeepLink =
	| { kind: 'restore'; email: string; secretKey: string }
	| { kind: 'reset'; email: string; token: string };

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** Trimmed and lower-cased e-mail when it is valid, else null. */
export function normalizeEmail(value: string | null): string | null {
	if (value === null) return null;
	const email = value.trim().toLowerCase();
	return EMAIL.test(email) ? email : null;
}

export function parseDeepLink(text: string): DeepLink | null {
	let url: URL;
	try {
		url = new URL(text);
	} catch {
		return null;
	}
	if (url.protocol !== 'corvane:' || url.username !== '' || url.password !== '' || url.port !== '') return null;
	if (url.pathname !== '' && url.pathname !== '/') return null;
	const email = normalizeEmail(url.searchParams.get('email'));
	if (email === null) return null;
	if (url.hostname === 'restore') {
		const secretKey = url.searchParams.get('sk') ?? '';
		return secretKey !== '' ? { kind: 'restore', email, secretKey } : null;
	}
	if (url.hostname === 'reset-password') {
		const token = url.searchParams.get('token') ?? '';
		return token !== '' ? { kind: 'reset', email, token } : null;
	}
	return null;
}

/** Handles the links of the vault window, holding one back while the window starts. */
export class DeepLinkHandler {
	private pending: DeepLink | null = null;
	private eventSeen = false;

	constructor(private readonly store: AppStore = app) {}

	receive(text: string): void {
		const link = parseDeepLink(text);
		if (link === null) return;
		this.pending = link;
		this.flush();
	}

	/** Runs a held-back link once the window has left "loading" and "startup_error". */
	flush(): void {
		const link = this.pending;
		const view = this.store.value.appView;
		if (link === null || view === 'loading' || view === 'startup_error') return;
		this.pending = null;
		if (link.kind === 'restore') {
			if (view === 'first_run') {
				signInPrefill.set({ email: link.email, secretKey: link.secretKey });
				firstRunStep.set('signin');
			} else {
				notify('info', translate('recover.existing_device'));
			}
			return;
		}
		if (view !== 'reset_password') {
			this.store.openEntry('reset_password', { resetToken: link.token, resetEmail: link.email });
		}
	}

	/** Listens for links and takes the ones that started the application and the page URL. */
	async start(): Promise<Unlisten> {
		const unlisten = await listen<{ url?: unknown }>('deep-link', (payload) => {
			this.eventSeen = true;
			if (typeof payload?.url === 'string') this.receive(payload.url);
		});
		const unsubscribe = this.store.state.subscribe(() => this.flush());
		this.takePageParameters();
		try {
			const links = await getCurrentDeepLinks();
			if (!this.eventSeen && this.pending === null && Array.isArray(links)) {
				for (const link of links) if (typeof link === 'string') this.receive(link);
			}
		} catch {
			// No start-up links to take.
		}
		return () => {
			unlisten();
			unsubscribe();
		};
	}

	private takePageParameters(): void {
		if (typeof location === 'undefined') return;
		const url = new URL(location.href);
		const token = url.searchParams.get('token');
		const email = url.searchParams.get('email');
		if (token === null && email === null) return;
		url.searchParams.delete('token');
		url.searchParams.delete('email');
		history.replaceState(history.state, '', url.pathname + url.search + url.hash);
		const link = new URLSearchParams({ token: token ?? '', email: email ?? '' });
		this.receive(`corvane://reset-password?${link.toString()}`);
	}
}
