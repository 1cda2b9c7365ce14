// A lint rule of the page: a tooltip or an accessible name of an element is a
// fixed text, or goes through `visibleText`, so that a name holding hidden or
// bidirectional control characters never reaches a tooltip raw (a tooltip
// cannot hold the muted escapes `ShownText` draws). Components that forward
// such a property escape it where it becomes an attribute.

const ATTRIBUTES = new Set(['title', 'aria-label', 'aria-description', 'aria-valuetext', 'alt', 'placeholder']);

/** The constant an identifier names in `scope`, when it is one: its initial value. */
function constantValue(scope, name) {
  for (let s = scope; s; s = s.upper) {
    const v = s.set.get(name);
    if (!v) continue;
    const def = v.defs.length === 1 ? v.defs[0] : null;
    if (def?.type === 'Variable' && def.parent.kind === 'const' && def.node.init) return def.node.init;
    return null;
  }
  return null;
}

/** An expression whose every outcome is a fixed text, nothing, or escaped. */
function escaped(node, scope) {
  switch (node.type) {
    case 'Literal':
      return true;
    case 'TemplateLiteral':
      return node.expressions.length === 0;
    case 'Identifier': {
      if (node.name === 'undefined') return true;
      const init = constantValue(scope, node.name);
      return init !== null && escaped(init, scope);
    }
    case 'ConditionalExpression':
      return escaped(node.consequent, scope) && escaped(node.alternate, scope);
    case 'LogicalExpression':
      return escaped(node.left, scope) && escaped(node.right, scope);
    case 'CallExpression':
      return node.callee.type === 'Identifier' && node.callee.name === 'visibleText';
    default:
      return false;
  }
}

export const escapedAttributes = {
  meta: {
    type: 'problem',
    docs: { description: 'tooltips and accessible names are fixed texts or pass through visibleText' },
    schema: [],
    messages: { raw: 'The attribute "{{name}}" shows a text that may hold hidden characters: pass it through visibleText.' },
  },
  create(context) {
    return {
      JSXAttribute(node) {
        if (node.name.type !== 'JSXIdentifier' || !ATTRIBUTES.has(node.name.name)) return;
        // Only elements of the document: a component escapes where it sets the attribute.
        const element = node.parent;
        if (element.name.type !== 'JSXIdentifier' || !/^[a-z]/.test(element.name.name)) return;
        const value = node.value;
        if (value === null || value.type === 'Literal') return;
        if (value.type === 'JSXExpressionContainer' && escaped(value.expression, context.sourceCode.getScope(node))) return;
        context.report({ node, messageId: 'raw', data: { name: node.name.name } });
      },
    };
  },
};

export default { rules: { 'escaped-attributes': escapedAttributes } };
