// Writes assets/licenses.txt into the build: the program's own licence, then
// the licence of every npm package whose code ends up in the bundle, found
// from the bundle's own module list (so a dependency that is added, dropped
// or tree-shaken away changes the file by itself). The admin page links to
// it and the Debian package ships it.
import { readFileSync, existsSync } from 'node:fs';
import { dirname, join, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const LICENCE_FILES = ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'license', 'LICENCE'];

// The package folder of a module path inside node_modules (scoped or not).
export function packageDirOf(id) {
  const marker = `${sep}node_modules${sep}`;
  const at = id.lastIndexOf(marker);
  if (at < 0) return null;
  const rest = id.slice(at + marker.length).split(sep);
  const depth = rest[0].startsWith('@') ? 2 : 1;
  if (rest.length <= depth) return null;
  return id.slice(0, at + marker.length) + rest.slice(0, depth).join(sep);
}

function licenceText(dir) {
  for (const f of LICENCE_FILES) {
    const p = join(dir, f);
    if (existsSync(p)) return readFileSync(p, 'utf8').trim();
  }
  return null;
}

export function noticesText(moduleIds) {
  const dirs = new Set();
  for (const id of moduleIds) {
    const d = packageDirOf(id.replace(/^\0/, '').split('?')[0]);
    if (d) dirs.add(d);
  }
  const parts = [
    'tarnwick: this program and its admin page',
    '',
    readFileSync(join(here, '..', '..', 'LICENSE'), 'utf8').trim(),
  ];
  const pkgs = [...dirs]
    .map((d) => ({ dir: d, meta: JSON.parse(readFileSync(join(d, 'package.json'), 'utf8')) }))
    .sort((a, b) => (a.meta.name < b.meta.name ? -1 : a.meta.name > b.meta.name ? 1 : 0));
  for (const { dir, meta } of pkgs) {
    const text = licenceText(dir);
    if (!text) throw new Error(`notices: ${meta.name} ships no licence file`);
    parts.push('', '-'.repeat(72), `${meta.name} ${meta.version} (${meta.license})`, '', text);
  }
  return parts.join('\n') + '\n';
}

export function thirdPartyNotices() {
  return {
    name: 'tarnwick-notices',
    generateBundle(_options, bundle) {
      const ids = [];
      for (const chunk of Object.values(bundle)) {
        if (chunk.type === 'chunk') ids.push(...(chunk.moduleIds || Object.keys(chunk.modules || {})));
      }
      this.emitFile({ type: 'asset', fileName: 'assets/licenses.txt', source: noticesText(ids) });
    },
  };
}
