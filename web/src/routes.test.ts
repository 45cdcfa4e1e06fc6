import { describe, expect, it } from 'vitest';
import { matchRoute } from './routes';

describe('client routes', () => {
  it.each([
    ['/', { page: 'home' }],
    ['/dashboard/', { page: 'dashboard' }],
    ['/dbclient/tables/edit/index.html', { page: 'dbclient-table-edit', title: 'Table editor · yolVanex | yolVanex' }],
    ['/websites', { page: 'websites', title: 'Websites & Apps | yolVanex' }],
    ['/websites/42', { page: 'website', site: '42', section: 'overview' }],
    ['/websites/42/dns', { page: 'website', site: '42', section: 'dns' }],
    ['/websites/shop.example.com/vhost/', { page: 'website', site: 'shop.example.com', section: 'vhost' }],
    ['/websites/placeholder/ssl/index.html', { page: 'website', site: 'placeholder', section: 'ssl' }],
    ['/websites/42/unknown', { page: 'not-found' }],
    ['/websites/42/dns/extra', { page: 'not-found' }],
    ['/websites/-bad', { page: 'not-found' }],
    ['/mailbox/7', { page: 'mailbox', mailbox: '7', title: 'Mail Reader | yolVanex' }],
    ['/mailbox/info%40example.com', { page: 'mailbox', mailbox: 'info@example.com' }],
    ['/mailbox/07', { page: 'not-found' }],
    ['/404.html', { page: 'not-found', title: 'yolVanex — Server Control Panel' }],
    ['/no/such/page', { page: 'not-found' }],
  ])('%s', (path, expected) => {
    expect(matchRoute(path)).toMatchObject(expected);
  });
});
