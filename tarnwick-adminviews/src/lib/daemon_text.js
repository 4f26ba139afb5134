// The daemon answers in its own fixed Chinese texts. This table turns the
// known ones into catalogue keys, so each language has its own wording and
// a fault can say what to do; the daemon's text stays with it as detail.
// A text the table does not know is shown as the daemon sent it.
import { t } from './i18n.js';
import { portsStrToIList, isIPLiteral } from './grammar.js';

// [the daemon's text with its placeholders, catalogue key, how the key's
// arguments come from the placeholders' values]. %s takes any text, %d an
// integer. `nest` names the values that are daemon texts themselves.
const TABLE = [
  // Rule grammar
  ['relay参数:%s格式有误!000', 'dm.grammar.at'],
  ['relay参数:%s格式有误!001', 'dm.grammar.to'],
  ['unsupport Proxy Type:%s', 'dm.grammar.proto'],
  ['参数中绑定端口部分参数[%s]格式有误', 'dm.grammar.listenports', { args: listenPortsWhy }],
  ['均衡负载模式一条配置指定监听一个端口', 'dm.grammar.balance'],
  ['参数中目标地址部分参数[%s]格式有误', 'dm.grammar.target', { key: targetKey }],
  ['参数[%s]中的目标端口部分出错:%s', 'dm.grammar.targetports', { nest: [1] }],
  ['参数[%s]中监听端口数量和目标端口数量不一致', 'dm.grammar.count'],
  ['端口参数处理出错:%s', 'dm.port.list', { nest: [0] }],
  ['端口格式有误:%s', 'dm.port.syntax', { args: (v) => [parsedText(v[0])] }],
  ['端口格式有误!%s', 'dm.port.bad', { key: (v) => (known(v[0]) ? 'dm.port.inner' : 'dm.port.bad'), nest: [0] }],
  ['端口[%d]超出范围', 'dm.port.range'],
  ['端口%s格式有误', 'dm.port.dashes'],
  ['前一个端口[%d]要小于后一个端口[%d]', 'dm.port.order'],
  // Rule API
  ['创建转发规则出错:%s', 'dm.rule.create', { nest: [0] }],
  ['添加转发规则出错:%s', 'dm.rule.add', { nest: [0] }],
  ['%s\n\t规则[%s]已存在,不再重复加入规则列表', 'dm.rule.exists', { args: (v) => [v[1]] }],
  ['启用规则出错:%s', 'dm.rule.enablefail', { nest: [0] }],
  ['修改转发规则[%s]时出错:%s', 'dm.rule.alter', { nest: [1] }],
  ['修改转发规则失败,规则[%s]不存在', 'dm.rule.missing'],
  ['修改转发规则成功,但启用规则时出错:%s', 'dm.rule.alterenablefail', { nest: [0] }],
  ['删除转发规则出错:%s', 'dm.rule.delete', { nest: [0] }],
  ['开关规则出错:%s', 'dm.rule.switch', { nest: [0] }],
  ['规则[%s]不存在,开启失败', 'dm.rule.missing'],
  ['规则[%s]不存在,停用失败', 'dm.rule.missing'],
  ['添加规则并启用成功', 'dm.rule.added'],
  ['修改转发规则成功', 'dm.rule.altered'],
  ['删除成功', 'dm.deleted'],
  ['保存配置文件出错,请检查配置文件设置', 'dm.sync'],
  ['同步修改规则数据到配置文件出错', 'dm.sync'],
  ['同步规则信息到配置文件出错', 'dm.sync'],
  ['同步规则状态到配置文件出错', 'dm.sync'],
  ['请求解析出错:%s', 'dm.badrequest'],
  ['修改请求解析出错:%s', 'dm.badrequest'],
  // Settings and login
  ['请求解析出错', 'dm.badrequest'],
  ['账号或密码不能为空', 'dm.set.empty'],
  ['新的后端管理监听端口[%d]已被占用,修改设置失败', 'dm.set.portbusy'],
  ['保存配置过程发生错误,请检测相关启动配置', 'dm.set.notsaved'],
  ['登录失效', 'dm.login.expired'],
  ['已注销登录', 'dm.login.out'],
  ['登录成功', 'dm.login.ok'],
  ['登录失败,账号或密码有误', 'dm.login.wrong'],
  ['登录失败,尝试过于频繁,请稍后再试', 'dm.login.often'],
  ['登录错误次数太多,后台登录功能已禁用,请重启程序.', 'dm.login.locked'],
  ['Forbidden Internetaccess ', 'dm.forbidden'],
  // Dynamic DNS: a domain's status and the task API
  ['成功', 'dm.dns.ok'],
  ['失败', 'dm.dns.fail'],
  ['未改变', 'dm.dns.same'],
  ['更新失败', 'dm.dns.updatefail'],
  ['域名列表不能为空', 'dm.dns.nodomains'],
  ['域名不正确', 'dm.dns.baddomain'],
  ['dns服务商相关参数不能为空', 'dm.dns.nocreds'],
  ['callback URL不能为空', 'dm.dns.nocallback'],
  ['cloudflare token不能为空', 'dm.dns.notoken'],
  ['Callback的URL不正确', 'dm.dns.badcallback'],
  ['Webhook配置中的URL不正确', 'dm.dns.badwebhook'],
  ['未能获取IP地址', 'dm.dns.noaddr'],
  ['未能找到公网域名, 请检查域名是否添加', 'dm.dns.nozone'],
  ['找不到需要更新的DDNS任务', 'dm.dns.notask'],
  ['找不到需要删除的DDNS任务', 'dm.dns.notask'],
  ['找不到key对应的DDNS任务', 'dm.dns.notask'],
  ['开关DDNS任务失败,TaskKey不存在', 'dm.dns.notask'],
  ['DDNS任务添加出错', 'dm.dns.addfail'],
  ['更新DDNS任务出错:%s', 'dm.dns.alterfail', { nest: [0] }],
  ['删除DDNS任务出错:%s', 'dm.dns.deletefail', { nest: [0] }],
  ['开关DDNS任务出错:%s', 'dm.dns.switchfail', { nest: [0] }],
  ['Callback调用失败，Err：%s', 'dm.dns.callbackfail'],
  ['Webhook调用失败，Err：%s', 'dm.dns.webhookfail', { nest: [0] }],
  ['DDNS任务更新出错:%s', 'dm.dns.runfail', { nest: [0] }],
  ['DDNS任务未启用', 'dm.dns.disabled'],
  ['DDNS任务已排队,将在当前的更新结束后运行', 'dm.dns.queued'],
  ['Webhook URL为空', 'dm.dns.nowebhook'],
].map(([pattern, key, how = {}]) => ({ pattern, key, re: compile(pattern), ...how }));

function compile(pattern) {
  const parts = pattern.split(/(%s|%d)/);
  const src = parts
    .map((p) => (p === '%s' ? '([\\s\\S]*?)' : p === '%d' ? '(-?\\d+)' : p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
    .join('');
  return new RegExp(`^${src}$`);
}

function find(raw) {
  for (const row of TABLE) {
    const m = row.re.exec(raw);
    if (m) return { row, values: m.slice(1) };
  }
  return null;
}
function known(raw) {
  return find(raw) !== null;
}

// The integer parser names the text it could not read: parsing "abc": ...
function parsedText(inner) {
  const m = /parsing "((?:[^"\\]|\\.)*)"/.exec(inner);
  return m ? m[1] : inner;
}

// The daemon does not say what is wrong with the listen ports; the UI's
// own copy of the grammar finds it.
function listenPortsWhy(values) {
  const r = portsStrToIList(values[0]);
  return [values[0], r.ok ? '' : explain(r.error).text];
}

// A target with a port must be an address: a host name with one is the
// mistake users make, so that one gets its own advice.
function targetKey(values) {
  const piece = values[0];
  const colon = piece.lastIndexOf(':');
  if (colon < 0) return 'dm.grammar.target';
  const host = piece.slice(0, colon).replace(/[[\]]/g, '');
  if (host && !host.includes(':') && !isIPLiteral(host)) return 'dm.grammar.hostport';
  if (piece.startsWith('[') && piece.endsWith(']')) return 'dm.grammar.bracket';
  return 'dm.grammar.target';
}

// {key, text, detail}: the catalogue text in the UI's language and the
// daemon's own text; key is '' for a text the table does not know.
export function explain(raw) {
  const text = raw == null ? '' : String(raw);
  const hit = find(text);
  if (!hit) return { key: '', text, detail: text };
  const { row, values } = hit;
  let args = row.args ? row.args(values) : values.slice();
  for (const i of row.nest || []) args[i] = explain(values[i]).text;
  const key = row.key instanceof Function ? row.key(values) : row.key;
  return { key, text: t(key, ...args), detail: text };
}

export function daemonText(raw) {
  return explain(raw).text;
}

// For tests: the table's patterns with their keys.
export const daemonTable = TABLE.map((r) => ({ pattern: r.pattern, key: r.key }));
