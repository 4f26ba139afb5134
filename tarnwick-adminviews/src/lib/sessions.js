// The admin sessions as the settings page lists them: a short name for the
// browser and system a User-Agent text names, and the catalogue key of the
// reason the daemon gives when it ends a session.

// Order matters: Edge and Opera also call themselves Chrome, and Chrome
// calls itself Safari.
const BROWSERS = [
  [/Edg(?:e|A|iOS)?\/(\d+)/, 'Edge'],
  [/OPR\/(\d+)/, 'Opera'],
  [/Firefox\/(\d+)/, 'Firefox'],
  [/FxiOS\/(\d+)/, 'Firefox'],
  [/CriOS\/(\d+)/, 'Chrome'],
  [/Chromium\/(\d+)/, 'Chromium'],
  [/Chrome\/(\d+)/, 'Chrome'],
  [/Version\/(\d+)[^ ]* .*Safari\//, 'Safari'],
  [/^curl\/([\d.]+)/, 'curl'],
];
const SYSTEMS = [
  [/Android/, 'Android'],
  [/iPhone|iPad|iPod/, 'iOS'],
  [/Windows/, 'Windows'],
  [/Mac OS X|Macintosh/, 'macOS'],
  [/CrOS/, 'ChromeOS'],
  [/Linux/, 'Linux'],
];

// "Firefox 121 · Linux"; the raw text when nothing is known; "" for none.
export function deviceName(ua) {
  if (!ua) return '';
  let browser = '';
  for (const [re, name] of BROWSERS) {
    const m = re.exec(ua);
    if (m) {
      browser = `${name} ${m[1]}`;
      break;
    }
  }
  const system = (SYSTEMS.find(([re]) => re.test(ua)) || [])[1] || '';
  if (!browser && !system) return ua.length > 60 ? `${ua.slice(0, 57)}…` : ua;
  return [browser, system].filter(Boolean).join(' · ');
}

const REASONS = ['restarted', 'expired', 'revoked', 'password', 'evicted', 'logout'];

// The catalogue key that says why a session ended, or '' when the reason
// tells the user nothing ("unknown", none).
export function endReasonKey(reason) {
  return REASONS.includes(reason) ? `session.end.${reason}` : '';
}
