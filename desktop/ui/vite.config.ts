import { sveltekit } from '@sveltejs/kit/vite';
import { createLogger } from 'vite';
import { defineConfig } from 'vitest/config';

// The font files are placed under /fonts/ by the build script after Vite has run, so Vite
// cannot resolve them from the style sheet; that is expected and not worth a warning.
const logger = createLogger();
const warn = logger.warn;
logger.warn = (message, options) => {
	if (message.includes("/fonts/Inter-") && message.includes("didn't resolve at build time")) return;
	warn(message, options);
};

const isolated = ['tests/app_state.test.ts', 'tests/events.test.ts'];

export default defineConfig({
	plugins: [sveltekit()],
	customLogger: logger,
	test: {
		setupFiles: ['tests/setup.ts'],
		environment: 'jsdom',
		restoreMocks: true,
		// The limit only ends a test that hangs: a few tests run an hour of fake time in
		// 250 ms steps, which takes more than the default 5 s on a busy machine.
		testTimeout: 30_000,
		// A fresh DOM and module graph for each file costs four times the tests themselves, so
		// the files share them per worker; the two whose modules keep start-up listeners
		// across calls still get their own.
		projects: [
			{
				extends: true,
				test: {
					name: 'shared',
					include: ['tests/**/*.test.ts'],
					exclude: isolated,
					isolate: false,
					pool: 'threads'
				}
			},
			{ extends: true, test: { name: 'isolated', include: isolated } }
		]
	},
	// Components are mounted in the tests, which needs Svelte's client build.
	resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined
});
