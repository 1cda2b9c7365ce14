// The page runs in Chromium 102 (the application's web engine); browser tests
// run a newer Chromium and would not notice an API it lacks. This lint does.
import compat from 'eslint-plugin-compat';
import tseslint from 'typescript-eslint';

import quorsel from './lint/escaped-attributes.js';

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  {
    files: ['src/**/*.{ts,tsx}', 'mock/**/*.js'],
    languageOptions: {
      parser: tseslint.parser,
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
    plugins: { compat },
    settings: { lintAllEsApis: true },
    rules: { 'compat/compat': 'error' },
  },
  {
    files: ['src/**/*.tsx'],
    plugins: { quorsel },
    rules: { 'quorsel/escaped-attributes': 'error' },
  },
];
