// The live strength check of a new master password: `evaluate_password_strength` is asked 300 ms
// after the last keystroke, and an answer counts only for the very text it was asked about.

import { get, writable, type Readable } from 'svelte/store';
import { invoke } from '$lib/ipc';

export const STRENGTH_DELAY_MS = 300;
/** Scores from 0 to 4; a new master password needs at least this one ("Strong"). */
export const MIN_SCORE = 3;
export const MIN_PASSWORD_LENGTH = 10;

export type Strength =
	| { status: 'empty' }
	| { status: 'checking'; password: string }
	| { status: 'scored'; password: string; score: number }
	| { status: 'failed'; password: string };

/** The label of a score: "register.strength_1" ("Very Weak") to "register.strength_5". */
export function strengthLabelKey(score: number): string {
	return `register.strength_${Math.min(4, Math.max(0, Math.round(score))) + 1}`;
}

export class StrengthCheck {
	private readonly current = writable<Strength>({ status: 'empty' });
	private timer: ReturnType<typeof setTimeout> | null = null;
	// Moves with every change of the text, so an answer for an older text is dropped.
	private generation = 0;

	readonly state: Readable<Strength> = { subscribe: this.current.subscribe };

	constructor(private readonly delayMs: number = STRENGTH_DELAY_MS) {}

	/** The password field changed. */
	update(password: string): void {
		const now = get(this.current);
		if (now.status !== 'empty' && now.password === password) return;
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = null;
		this.generation += 1;
		if (password === '') {
			this.current.set({ status: 'empty' });
			return;
		}
		this.current.set({ status: 'checking', password });
		this.timer = setTimeout(() => void this.ask(password), this.delayMs);
	}

	private async ask(password: string): Promise<void> {
		this.timer = null;
		const generation = this.generation;
		let next: Strength;
		try {
			const answer = await invoke('evaluate_password_strength', { pw: password });
			const score = Number(answer?.score);
			next = Number.isInteger(score) && score >= 0 && score <= 4 ? { status: 'scored', password, score } : { status: 'failed', password };
		} catch {
			// Also the way while the backend has no strength estimator.
			next = { status: 'failed', password };
		}
		if (generation === this.generation) this.current.set(next);
	}

	/** The state as it applies to exactly this password. */
	verdictFor(password: string): Strength {
		const now = get(this.current);
		if (password === '') return { status: 'empty' };
		return now.status !== 'empty' && now.password === password ? now : { status: 'checking', password };
	}

	dispose(): void {
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = null;
		this.generation += 1;
	}
}

export type NewPasswordProblem = 'too_short' | 'mismatch' | 'strength_checking' | 'strength_failed' | 'too_weak';

/**
 * The checks of a new master password, in order: length, confirmation, strength. While the
 * strength answer is pending, or when the check failed, the password is refused.
 */
export function newPasswordProblem(password: string, confirm: string, strength: StrengthCheck): NewPasswordProblem | null {
	if ([...password].length < MIN_PASSWORD_LENGTH) return 'too_short';
	if (password !== confirm) return 'mismatch';
	const verdict = strength.verdictFor(password);
	if (verdict.status === 'checking' || verdict.status === 'empty') return 'strength_checking';
	if (verdict.status === 'failed') return 'strength_failed';
	return verdict.score >= MIN_SCORE ? null : 'too_weak';
}

/** The text of a problem on a screen whose own keys live in `namespace`. */
export function newPasswordMessageKey(problem: NewPasswordProblem, namespace: 'register' | 'recover_code' | 'reset_password'): string {
	if (problem === 'strength_checking') return 'register.strength_checking';
	if (problem === 'strength_failed') return 'register.strength_failed';
	return `${namespace}.${problem}`;
}
