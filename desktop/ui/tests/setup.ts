// Every test file talks to the stand-in shell of mock_ipc.ts, starting each test from a shell
// that answers nothing.
import { beforeEach } from 'vitest';
import { install, reset } from './mock_ipc';

install();
beforeEach(() => reset());
