import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { deferred, mock, renderApp, settle } from '../test/app';
import { freedText, InsightsPage } from './InsightsPage';

const cardOf = (title: string) => screen.getByRole('region', { name: title });
const body = (title: string) => cardOf(title).textContent;

describe('insights page', () => {
  it('fetches every card once, in parallel, and shows an error only in its own card', async () => {
    mock().fail('pro_history', '历史不可用');
    renderApp(<InsightsPage />, 'pro');
    await waitFor(() => expect(body('空间历史 · pro_history')).toContain('加载失败：历史不可用'));
    await waitFor(() => expect(body('空间预测 · pro_forecast')).toContain('按近期趋势，约 38 天后磁盘将满'));
    expect(body('空间预测 · pro_forecast')).toContain('2026-01-10330.0 GB');
    expect(cardOf('空间历史 · pro_history').querySelector('.pro-state.pro-err')).not.toBeNull();
    expect(body('智能清理排序 · pro_intelligence')).toContain('~/Library/Caches/com.example.app0/data0.912');
    expect(body('Premium 规则集 · premium_rules')).toContain('清理 90 天前的下载 #old-downloads启用');
    expect(body('定时清理状态 · pro_automation_status')).toContain('下次运行未安排（未启用）上次运行尚无记录dry_runtrue');
    for (const c of ['pro_forecast', 'pro_history', 'pro_intelligence', 'premium_rules', 'pro_automation_status']) {
      expect(mock().callsOf(c)).toHaveLength(1);
    }
    expect(mock().callsOf('pro_ai_explain')).toEqual([{ args: { topic: '磁盘空间趋势' } }]);
  });

  it('drops a reply that a reload overtook', async () => {
    const answers: ReturnType<typeof deferred>[] = [];
    mock().handle('premium_rules', () => {
      const d = deferred();
      answers.push(d);
      return d.promise;
    });
    renderApp(<InsightsPage />, 'pro');
    const title = 'Premium 规则集 · premium_rules';
    await waitFor(() => expect(answers).toHaveLength(1));
    fireEvent.click(within(cardOf(title)).getByRole('button', { name: /刷新/ }));
    await waitFor(() => expect(answers).toHaveLength(2));
    answers[1].resolve({ rules: [{ id: 'new', title: '新规则', enabled: false }] });
    await settle();
    answers[0].resolve({ rules: [{ id: 'old', title: '旧规则', enabled: true }] });
    await settle();
    expect(body(title)).toContain('新规则 #new停用');
    expect(body(title)).not.toContain('旧规则');
    // A reload shows the loading text again, without the old data.
    fireEvent.click(within(cardOf(title)).getByRole('button', { name: /刷新/ }));
    expect(body(title)).toContain('正在加载真实数据…');
    expect(body(title)).not.toContain('新规则');
  });

  it('sends the topic trimmed, the default for blanks, while the input keeps what was typed', async () => {
    renderApp(<InsightsPage />, 'pro');
    const input = screen.getByRole('textbox', { name: '解读主题' }) as HTMLInputElement;
    const ask = () => fireEvent.click(screen.getByRole('button', { name: '重新解读' }));
    await waitFor(() => expect(screen.getByRole('button', { name: '重新解读' })).toHaveProperty('disabled', false));
    fireEvent.change(input, { target: { value: '   ' } });
    ask();
    expect(screen.getByRole('button', { name: '解读中…' })).toHaveProperty('disabled', true);
    await waitFor(() => expect(screen.getByRole('button', { name: '重新解读' })).toHaveProperty('disabled', false));
    fireEvent.change(input, { target: { value: '  缓存增长 ' } });
    ask();
    await waitFor(() => expect(body('AI 解读 · pro_ai_explain')).toContain('[缓存增长] 磁盘使用平稳'));
    expect(input.value).toBe('  缓存增长 ');
    expect(mock().callsOf('pro_ai_explain').map((a) => a.args.topic)).toEqual(['磁盘空间趋势', '磁盘空间趋势', '缓存增长']);
  });

  it('says so for empty lists and for a reply of nothing', async () => {
    mock().handle('pro_intelligence', () => ({ items: [] }));
    mock().handle('pro_forecast', () => null);
    renderApp(<InsightsPage />, 'pro');
    await waitFor(() => expect(body('智能清理排序 · pro_intelligence')).toContain('后端本次返回空列表（真实数据，未伪造）'));
    expect(body('空间预测 · pro_forecast')).toContain('后端暂未返回数据');
  });

  it.each([
    [0, '+0 B'],
    [1234567, '+1,234,567 B'],
    [-42, '-42 B'],
  ])('writes %d freed bytes as %s', (n, t) => {
    expect(freedText(n)).toBe(t);
  });
});
