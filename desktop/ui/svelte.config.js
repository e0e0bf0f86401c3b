import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import path from 'node:path';

// The desktop build hands its own output folder in, so nothing lands in the source tree;
// a plain `npm run build` writes to build/ (ignored by git).
const out = process.env.CORVANE_UI_OUT ? path.resolve(process.env.CORVANE_UI_OUT) : 'build';

// The shell sends this policy as a response header; SvelteKit also writes it into the
// entry page with the hash of the inline bootstrap added to script-src.
export const csp = {
	'default-src': ['self'],
	'connect-src': ['ipc:', 'http://ipc.localhost'],
	'style-src': ['self', 'unsafe-hashes', 'unsafe-inline'],
	'font-src': ['self'],
	'img-src': ['self', 'data:'],
	'script-src': ['self']
};

// The build identifier is the build time in milliseconds. SvelteKit loads this file more than
// once per build (also in child processes), and every load must agree on it, since it names
// the global through which the entry page hands over to the start module.
process.env.CORVANE_UI_BUILD_TIME ??= Date.now().toString();

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
		csp: { mode: 'hash', directives: csp },
		// Every page is rendered in the client; the asset server answers unknown paths with
		// the entry page, so absolute asset paths are needed for "/settings".
		paths: { relative: false },
		version: { name: process.env.CORVANE_UI_BUILD_TIME, pollInterval: 0 },
		output: { bundleStrategy: 'split' }
	}
};

export default config;
