// The prometheus.yml job for this daemon's metrics route, with the scrape
// token as a bearer credential (Prometheus sends it as
// "Authorization: Bearer <token>"). host is "address:port" as the browser
// reached the admin pages.
export function scrapeSnippet(host, token) {
  const cred = token ? JSON.stringify(token) : '<scrape token>';
  return [
    'scrape_configs:',
    '  - job_name: tarnwick',
    '    metrics_path: /api/metrics',
    '    authorization:',
    '      type: Bearer',
    `      credentials: ${cred}`,
    '    static_configs:',
    `      - targets: [${JSON.stringify(host)}]`,
    '',
  ].join('\n');
}
