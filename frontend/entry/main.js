// The entry page until the full interface is embedded: it shows that the
// native core answers and that its events reach the page.
const bridge = window.__SELVRAS__;
const text = (id, value) => { document.getElementById(id).textContent = value; };

const EVENTS = ['slv-scan-batch', 'slv-scan-progress', 'slv-scan-file', 'slv-transfer-progress',
  'slv-background-session-refreshed'];

if (!bridge) {
  text('status', 'The native core is not reachable from this page.');
} else {
  for (const name of EVENTS) bridge.listen(name, () => text('activity', `Last activity: ${name}`));
  bridge.invoke('get_runtime_platform')
    .then((platform) => {
      text('status', 'The desktop workspace is running. Its full interface arrives with a later version.');
      text('platform', `Platform: ${platform}`);
    })
    .catch((error) => text('status', `The native core did not answer: ${error}`));
}
