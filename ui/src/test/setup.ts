// Every Vitest suite talks to the scripted shell instead of the desktop one.
import '../../mock/shell.js';

import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(cleanup);
