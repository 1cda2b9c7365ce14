// The lint rule on tooltips and accessible names: what it lets through and what it stops.
import { RuleTester } from 'eslint';
import tseslint from 'typescript-eslint';
import { describe, it } from 'vitest';

import { escapedAttributes } from './escaped-attributes.js';

RuleTester.describe = describe;
RuleTester.it = it;

new RuleTester({
  languageOptions: { parser: tseslint.parser, parserOptions: { ecmaFeatures: { jsx: true } } },
}).run('escaped-attributes', escapedAttributes, {
  valid: [
    '<span title="固定" />',
    '<span title={`固定`} aria-label={open ? "收起" : undefined} />',
    '<span title={visibleText(item.path)} />',
    '<span title={busy ? undefined : visibleText(`${n} 项`)} />',
    'const tip = open ? "收起" : "展开"; <span title={tip} />',
    'const tip = visibleText(p); <span title={tip} />',
    // A component escapes where it sets the attribute.
    '<TickBox title={reason} label={name} />',
    '<span className={name} data-path={path} />',
  ],
  invalid: [
    ['<span title={item.path} />', 'title'],
    ['<span aria-label={name} />', 'aria-label'],
    ['<span title={`查看「${g.name}」`} />', 'title'],
    ['<span title={reason || "受保护"} />', 'title'],
    ['let tip = visibleText(p); tip = raw; <span title={tip} />', 'title'],
    ['<img alt={app.name} />', 'alt'],
  ].map(([code, name]) => ({ code, errors: [{ messageId: 'raw', data: { name } }] })),
});
