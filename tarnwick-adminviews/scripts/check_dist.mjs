// Builds the UI afresh into a scratch folder and checks that it equals the
// committed dist/ byte for byte (so dist/ can never be stale), that the
// page shell loads one script and one stylesheet from assets/, and that the
// two together stay within the gzip budget.
import { build } from 'vite';
import { readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const BUDGET = 250 * 1024;
const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const scratch = path.resolve(process.argv[2] || path.join(ui, '.dist-check'));

function tree(dir, base = dir) {
  const out = new Map();
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) for (const [k, v] of tree(p, base)) out.set(k, v);
    else out.set(path.relative(base, p), readFileSync(p));
  }
  return out;
}

rmSync(scratch, { recursive: true, force: true });
await build({ root: ui, logLevel: 'warn', build: { outDir: scratch, emptyOutDir: true } });

const fresh = tree(scratch);
const committed = tree(path.join(ui, 'dist'));
const faults = [];
for (const [name, bytes] of fresh) {
  if (!committed.has(name)) faults.push(`missing from dist/: ${name}`);
  else if (!committed.get(name).equals(bytes)) faults.push(`differs from the fresh build: ${name}`);
}
for (const name of committed.keys()) if (!fresh.has(name)) faults.push(`stale file in dist/: ${name}`);

const assets = [...committed.keys()].filter((n) => n.startsWith(`assets${path.sep}`));
const js = assets.filter((n) => n.endsWith('.js'));
const css = assets.filter((n) => n.endsWith('.css'));
if (js.length !== 1 || css.length !== 1) faults.push(`want one script and one stylesheet, have ${js.join(',')} ${css.join(',')}`);
let total = 0;
for (const n of [...js, ...css]) {
  const raw = committed.get(n).length;
  const gz = gzipSync(committed.get(n), { level: 9 }).length;
  total += gz;
  console.log(`${n}: ${raw} bytes, ${gz} gzip`);
}
console.log(`script + stylesheet: ${total} bytes gzip (budget ${BUDGET})`);
if (total > BUDGET) faults.push(`over budget: ${total} > ${BUDGET}`);
const shell = committed.get('index.html')?.toString() || '';
for (const n of [...js, ...css]) if (!shell.includes(`/${n.split(path.sep).join('/')}`)) faults.push(`index.html does not load ${n}`);
if (!shell.includes('<div id="app"></div>')) faults.push('index.html has no #app');

rmSync(scratch, { recursive: true, force: true });
if (faults.length) {
  console.error(faults.join('\n'));
  console.error('rebuild with `npm run build` in tarnwick-adminviews and commit dist/');
  process.exit(1);
}
console.log('dist/ matches a fresh build');
