// Mounting a screen in the test page and using it as a user would.
import { flushSync, mount, unmount, type Component } from 'svelte';
import { vi } from 'vitest';

let mounted: ReturnType<typeof mount> | null = null;

export function show<P extends Record<string, unknown>>(component: Component<P>, props: P = {} as P): void {
	close();
	document.body.innerHTML = '';
	mounted = mount(component, { target: document.body, props });
	flushSync();
}

export function close(): void {
	if (mounted) unmount(mounted);
	mounted = null;
	flushSync();
}

export function find<E extends Element = HTMLElement>(selector: string): E {
	flushSync();
	const element = document.querySelector<E>(selector);
	if (!element) throw new Error(`nothing matches ${selector}`);
	return element;
}

export function exists(selector: string): boolean {
	flushSync();
	return document.querySelector(selector) !== null;
}

export function type(selector: string, value: string): void {
	const input = find<HTMLInputElement>(selector);
	input.value = value;
	input.dispatchEvent(new Event('input', { bubbles: true }));
	flushSync();
}

export function tick(selector: string, checked = true): void {
	const box = find<HTMLInputElement>(selector);
	if (box.checked !== checked) box.click();
	flushSync();
}

export function click(selector: string): void {
	find<HTMLElement>(selector).click();
	flushSync();
}

/** The button whose text is exactly `label`. */
export function button(label: string): HTMLButtonElement {
	flushSync();
	const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
	if (!found) throw new Error(`no button "${label}" in: ${text()}`);
	return found;
}

export function press(label: string): void {
	button(label).click();
	flushSync();
}

export function submit(selector = 'form'): void {
	find<HTMLFormElement>(selector).requestSubmit();
	flushSync();
}

export function text(): string {
	flushSync();
	return document.body.textContent ?? '';
}

/** Waits until the page shows `expected`. */
export async function shows(expected: string): Promise<void> {
	await vi.waitFor(() => {
		if (!text().includes(expected)) throw new Error(`"${expected}" not shown in: ${text()}`);
	});
}

export async function until(check: () => void): Promise<void> {
	await vi.waitFor(() => {
		flushSync();
		check();
	});
}
