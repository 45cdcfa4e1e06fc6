import { useEffect, useState } from 'react';
import { api } from '../api';
import { HOST_CHANGE, siteApi, useAction, useLoad } from './common';
import type { SitePhp } from './types';

/**
 * A website's PHP runtime: its version and the installed builds, the chosen
 * one, and the switch (guarded by the version read) and restart.
 */
export function usePhpRuntime(site: number, domain: string) {
  const base = `${siteApi(site)}/php`;
  const php = useLoad(() => api.get<SitePhp>(base), [base]);
  const [choice, setChoice] = useState('');
  const action = useAction();
  useEffect(() => {
    if (php.data) setChoice(php.data.php_version);
  }, [php.data]);

  async function change() {
    if (!php.data) return;
    const expected = php.data.php_version;
    const done = await action.run(`Switching ${domain} to PHP ${choice}…`, () =>
      api.put<{ php_version: string }>(base, { php_version: choice, expected_version: expected }, HOST_CHANGE),
    );
    if (done) {
      action.setNotice(`PHP ${done.php_version} is in use.`);
      await php.reload();
    }
  }

  async function restart() {
    const done = await action.run(`Restarting PHP of ${domain}…`, () => api.post(`${base}/restart`, undefined, HOST_CHANGE));
    if (done) action.setNotice('PHP restarted.');
  }

  return { php, choice, setChoice, action, change, restart };
}

/** The PHP versions a website can switch to: only the installed builds can be chosen. */
export function PhpVersionSelect({
  php,
  value,
  onChange,
  label,
}: {
  php: SitePhp;
  value: string;
  onChange: (version: string) => void;
  label?: string;
}) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {[...new Set([...php.available, php.php_version])].map((v) => (
        <option key={v} value={v} disabled={!php.available.includes(v)}>
          PHP {v}
          {php.available.includes(v) ? '' : ' (not installed)'}
        </option>
      ))}
    </select>
  );
}
