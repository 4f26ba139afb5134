// The table of the daemon's texts: what each known text says in English,
// the reason the daemon leaves out, and that unknown texts pass unchanged.
import { describe, expect, test, beforeEach } from 'vitest';
import { explain, daemonTable } from '../../src/lib/daemon_text.js';
import { parseRule } from '../../src/lib/grammar.js';
import { lang, catalogues } from '../../src/lib/i18n.js';

beforeEach(() => (lang.value = 'en'));

describe('daemon texts in English', () => {
  test.each([
    // the reply of a refused add, wrapped around the grammar's fault
    ['创建转发规则出错:参数中绑定端口部分参数[80-80]格式有误', 'dm.rule.create', 'Cannot create the rule: The listen ports "80-80" are not valid: start port greater than end port: in a range 80-80 the first port must be lower than the second'],
    ['创建转发规则出错:参数中目标地址部分参数[nas.lan:80]格式有误', 'dm.rule.create', 'Cannot create the rule: A host name takes no port: leave the target ports empty (the listen ports are used) or give an IP address (target "nas.lan:80")'],
    ['参数中目标地址部分参数[[2001:db8::5]]格式有误', 'dm.grammar.bracket', 'The target "[2001:db8::5]" is not valid: write an IPv6 target without brackets when it has no port'],
    ['参数中目标地址部分参数[1.2.3:80]格式有误', 'dm.grammar.hostport', 'A host name takes no port: leave the target ports empty (the listen ports are used) or give an IP address (target "1.2.3:80")'],
    ['参数中绑定端口部分参数[0]格式有误', 'dm.grammar.listenports', 'The listen ports "0" are not valid: port 0 is out of range: ports go from 1 to 65535'],
    ['参数中绑定端口部分参数[80,x,81]格式有误', 'dm.grammar.listenports', 'The listen ports "80,x,81" are not valid: "x" is not a port number'],
    ['参数[tcp@:80to10.0.0.1:9-5]中的目标端口部分出错:前一个端口[9]要小于后一个端口[5]', 'dm.grammar.targetports', 'The target ports are not valid: start port greater than end port: in a range 9-5 the first port must be lower than the second'],
    ['参数[tcp@:80to10.0.0.1:70000]中的目标端口部分出错:端口格式有误!端口[70000]超出范围', 'dm.grammar.targetports', 'The target ports are not valid: port 70000 is out of range: ports go from 1 to 65535'],
    ['参数[tcp@:80to10.0.0.1:x-5]中的目标端口部分出错:端口格式有误!x', 'dm.grammar.targetports', 'The target ports are not valid: "x" is not a port number'],
    ['参数[tcp@:80to10.0.0.1:1-2-3]中的目标端口部分出错:端口1-2-3格式有误', 'dm.grammar.targetports', 'The target ports are not valid: "1-2-3" is neither a port nor a range (one "-" at most)'],
    ['修改转发规则[tcp@:1to]时出错:修改转发规则失败,规则[tcp@:1to]不存在', 'dm.rule.alter', 'Cannot change the rule tcp@:1to: There is no rule tcp@:1to (it may have been changed or deleted meanwhile)'],
    ['添加转发规则出错:\n\t规则[tcp@:80to10.0.0.1]已存在,不再重复加入规则列表', 'dm.rule.add', 'Cannot add the rule: A rule tcp@:80to10.0.0.1 exists already'],
    ['新的后端管理监听端口[8080]已被占用,修改设置失败', 'dm.set.portbusy', 'Admin port 8080 is in use by another program; the settings were not changed'],
    ['未改变', 'dm.dns.same', 'Unchanged'],
    ['Webhook调用失败，Err：timeout', 'dm.dns.webhookfail', 'The webhook failed: timeout'],
    ['DDNS任务更新出错:DDNS任务未启用', 'dm.dns.runfail', 'Cannot update the DNS task now: the task is switched off'],
    ['Webhook调用失败，Err：Webhook URL为空', 'dm.dns.webhookfail', 'The webhook failed: the task has no webhook URL'],
  ])('%s', (raw, key, text) => {
    const e = explain(raw);
    expect(e.key).toBe(key);
    expect(e.text).toBe(text);
    expect(e.detail).toBe(raw);
  });

  test('a text the table does not know is shown as sent', () => {
    expect(explain('某个新的消息')).toEqual({ key: '', text: '某个新的消息', detail: '某个新的消息' });
    expect(explain('删除成功!')).toMatchObject({ key: '' }); // whole texts only
  });

  test('every grammar fault of the preview has English words', () => {
    for (const rule of ['tcp@a@b', 'tcp@:80to1to2', 'sctp@:80to10.0.0.1', 'tcp@:80-80to10.0.0.1', 'tcp@:8080,8081to10.0.0.1:80,10.0.0.2:80', 'tcp@:80tonas.lan:80', 'tcp@:80to10.0.0.1:abc', 'tcp@:80to10.0.0.1:99999999999999999999', 'tcp@:8080-8081to10.0.0.1:80', 'tcp@:80to10.0.0.1:-5']) {
      const r = parseRule(rule);
      expect(r.ok).toBe(false);
      const e = explain(r.error);
      expect(e.key, rule).not.toBe('');
      expect(e.text, rule).not.toMatch(/[\u4e00-\u9fff]/);
    }
  });

  test('every key of the table is in both catalogues', () => {
    const keys = new Set(daemonTable.map((r) => r.key).filter((k) => typeof k === 'string'));
    for (const k of [...keys, 'dm.grammar.hostport', 'dm.grammar.bracket', 'dm.port.inner']) {
      expect(catalogues.en[k], k).toBeTypeOf('string');
      expect(catalogues.zh[k], k).toBeTypeOf('string');
    }
  });

  test('the Chinese page keeps the reason too', () => {
    lang.value = 'zh';
    expect(explain('参数中绑定端口部分参数[80-80]格式有误').text).toBe('参数中绑定端口部分参数[80-80]格式有误:前一个端口[80]要小于后一个端口[80]');
  });
});
