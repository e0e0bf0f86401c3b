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

export default defineConfig({
	plugins: [sveltekit()],
	customLogger: logger,
	test: {
		include: ['tests/**/*.test.ts'],
		setupFiles: ['tests/setup.ts'],
		environment: 'jsdom',
		restoreMocks: true,
		// The limit only ends a test that hangs: a few tests run an hour of fake time in
		// 250 ms steps, which takes more than the default 5 s on a busy machine.
		testTimeout: 30_000
	},
	// Components are mounted in the tests, which needs Svelte's client build.
	resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined
});
