import { render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';

vi.mock('./lib/framework', () => ({ appVersion: vi.fn().mockResolvedValue('0.1.141') }));

import App from './App.svelte';

describe('App', () => {
  it('shows the version the back end reports', async () => {
    render(App);
    expect(await screen.findByText('Version 0.1.141')).toBeTruthy();
  });
});
