// Copy text. The clipboard API exists only in secure contexts (HTTPS or
// localhost); the admin page is often plain HTTP on a LAN address, so a
// hidden text area and execCommand stand in.
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // fall through
    }
  }
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  ta.remove();
  return ok;
}

export function download(name, text, type = 'application/json') {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function readFile(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsText(file);
  });
}

// The file picked in an <input type="file"> change event, parsed as JSON; the
// input is cleared so the same file can be picked again. undefined when no
// file was picked; throws when the file cannot be read or is not JSON.
export async function readPickedJson(ev) {
  const file = ev.target.files[0];
  ev.target.value = '';
  if (!file) return undefined;
  return JSON.parse(await readFile(file));
}
