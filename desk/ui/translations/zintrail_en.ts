<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>Zt</name>
    <message>
        <source>正在连接服务器...</source>
        <translation>Connecting to the server...</translation>
    </message>
    <message>
        <source>已取消连接</source>
        <translation>Connection cancelled</translation>
    </message>
    <message>
        <source>未知原因</source>
        <translation>unknown reason</translation>
    </message>
    <message>
        <source>连接成功</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>连接失败</source>
        <translation>Connection failed</translation>
    </message>
    <message>
        <source>Zintrail · 自动连接</source>
        <translation>Zintrail · Automatic connect</translation>
    </message>
    <message>
        <source>自动连接失败，请手动连接 (%1)</source>
        <translation>Automatic connect failed, please connect by hand (%1)</translation>
    </message>
    <message>
        <source>正在断开服务器...</source>
        <translation>Disconnecting from the server...</translation>
    </message>
    <message>
        <source>检测到残留隧道</source>
        <translation>Tunnel leftovers detected</translation>
    </message>
    <message>
        <source>已断开</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <source>断开失败</source>
        <translation>Disconnect failed</translation>
    </message>
    <message>
        <source>
系统代理已恢复，网络保持直连。</source>
        <translation>
The system proxy was restored; the network stays direct.</translation>
    </message>
    <message>
        <source>正在修复网络...</source>
        <translation>Repairing the network...</translation>
    </message>
    <message>
        <source>网络已修复</source>
        <translation>Network repaired</translation>
    </message>
    <message>
        <source>网络修复失败</source>
        <translation>Network repair failed</translation>
    </message>
    <message>
        <source>加速内核已停止，系统代理已恢复</source>
        <translation>The acceleration engine stopped; the system proxy was restored</translation>
    </message>
    <message>
        <source>系统代理未指向本程序 (%1)</source>
        <translation>The system proxy does not point at this program (%1)</translation>
    </message>
    <message>
        <source>后端已停止响应，系统代理已恢复</source>
        <translation>The backend stopped answering; the system proxy was restored</translation>
    </message>
    <message>
        <source>模拟模式: 内核已启动</source>
        <translation>Simulate mode: engine started</translation>
    </message>
    <message>
        <source>模拟模式: 服务已停止</source>
        <translation>Simulate mode: service stopped</translation>
    </message>
    <message>
        <source>内核已启动</source>
        <translation>Engine started</translation>
    </message>
    <message>
        <source>内核已停止, 游戏流量当前直连。</source>
        <translation>Engine stopped, game traffic now goes direct.</translation>
    </message>
    <message>
        <source>内核已停止</source>
        <translation>Engine stopped</translation>
    </message>
    <message>
        <source>服务已停止, 游戏流量当前直连。</source>
        <translation>Service stopped, game traffic now goes direct.</translation>
    </message>
    <message>
        <source>已执行网络修复, 隧道未运行, 游戏流量当前直连。</source>
        <translation>Network repaired; no tunnel is running, game traffic now goes direct.</translation>
    </message>
    <message>
        <source>已手动修复网络</source>
        <translation>Network repaired by hand</translation>
    </message>
    <message>
        <source>隧道参数未就绪, 未建立握手</source>
        <translation>Tunnel parameters not ready, no handshake yet</translation>
    </message>
    <message>
        <source>隧道参数未就绪</source>
        <translation>Tunnel parameters not ready</translation>
    </message>
    <message>
        <source>未设置 Token, 请先在客户端登录</source>
        <translation>No token set, please sign in with the client first</translation>
    </message>
    <message>
        <source>未登录: 请先在客户端完成 Token 认证</source>
        <translation>Not signed in: please verify your token in the client first</translation>
    </message>
    <message>
        <source>需要管理员权限，请以管理员身份运行此服务</source>
        <translation>Administrator rights are needed; please run this service as administrator</translation>
    </message>
    <message>
        <source>服务端已停用该设备的隧道 (enabled=false)</source>
        <translation>The service has disabled the tunnel for this device (enabled=false)</translation>
    </message>
    <message>
        <source>Worker 配置拉取失败: </source>
        <translation>Could not fetch the configuration from the service: </translation>
    </message>
    <message>
        <source>Worker 未返回隧道参数</source>
        <translation>The service returned no tunnel parameters</translation>
    </message>
    <message>
        <source>Worker 未下发服务端公钥</source>
        <translation>The service sent no server public key</translation>
    </message>
    <message>
        <source>Worker 返回错误: </source>
        <translation>The service returned an error: </translation>
    </message>
    <message>
        <source>Worker 拒绝: </source>
        <translation>The service refused: </translation>
    </message>
    <message>
        <source>拉取配置失败: </source>
        <translation>Fetching the configuration failed: </translation>
    </message>
    <message>
        <source>模板缺失: </source>
        <translation>Engine template missing: </translation>
    </message>
    <message>
        <source>模板解析失败: </source>
        <translation>Engine template unreadable: </translation>
    </message>
    <message>
        <source>离线配置文件不存在: </source>
        <translation>Offline configuration file missing: </translation>
    </message>
    <message>
        <source>配置序列化失败: </source>
        <translation>Configuration could not be written: </translation>
    </message>
    <message>
        <source>节点地址无效: </source>
        <translation>Invalid node address: </translation>
    </message>
    <message>
        <source>隧道地址无效: </source>
        <translation>Invalid tunnel address: </translation>
    </message>
    <message>
        <source>服务端公钥无效</source>
        <translation>Invalid server public key</translation>
    </message>
    <message>
        <source>响应解析失败: </source>
        <translation>Unreadable answer: </translation>
    </message>
    <message>
        <source>内部错误: </source>
        <translation>Internal error: </translation>
    </message>
    <message>
        <source>服务器退出中</source>
        <translation>The backend is shutting down</translation>
    </message>
    <message>
        <source>设备注册失败: </source>
        <translation>Device registration failed: </translation>
    </message>
    <message>
        <source>隧道握手始终未完成。</source>
        <translation>The tunnel handshake never completed. </translation>
    </message>
    <message>
        <source>未注册</source>
        <translation>not registered</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>unknown error</translation>
    </message>
    <message>
        <source>抖动 %1 · 丢包 %2</source>
        <translation>Jitter %1 · loss %2</translation>
    </message>
    <message>
        <source>测试版</source>
        <translation>Test edition</translation>
    </message>
    <message>
        <source>正式版</source>
        <translation>Release</translation>
    </message>
    <message>
        <source>正在检查后端、系统代理和登录状态...</source>
        <translation>Checking the backend, the system proxy and the sign-in...</translation>
    </message>
    <message>
        <source>订阅: 未认证</source>
        <translation>Plan: not signed in</translation>
    </message>
    <message>
        <source>●  离线</source>
        <translation>●  Offline</translation>
    </message>
    <message>
        <source>延迟  --</source>
        <translation>Delay  --</translation>
    </message>
    <message>
        <source>未连接</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>隧道  --</source>
        <translation>Tunnel  --</translation>
    </message>
    <message>
        <source>开启游戏加速</source>
        <translation>Start game acceleration</translation>
    </message>
    <message>
        <source>开启</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>重置连接</source>
        <translation>Reset connection</translation>
    </message>
    <message>
        <source>分流模式 · 游戏走隧道加速，普通流量保持直连</source>
        <translation>Split mode · games go through the tunnel, other traffic stays direct</translation>
    </message>
    <message>
        <source>分流模式（本平台需 root 权限建 TUN，暂不可用）</source>
        <translation>Split mode (a TUN device needs root on this platform; unavailable)</translation>
    </message>
    <message>
        <source>分流模式（游戏走隧道）</source>
        <translation>Split mode (games through the tunnel)</translation>
    </message>
    <message>
        <source>全局模式（游戏加速，其余直连）</source>
        <translation>Full mode (games accelerated, the rest direct)</translation>
    </message>
    <message>
        <source>Zintrail · 未接管流量</source>
        <translation>Zintrail · Traffic not captured</translation>
    </message>
    <message>
        <source>Zintrail · 加速已开启</source>
        <translation>Zintrail · Acceleration on</translation>
    </message>
    <message>
        <source>未认证</source>
        <translation>Not signed in</translation>
    </message>
    <message>
        <source>订阅: </source>
        <translation>Plan: </translation>
    </message>
    <message>
        <source>隧道不可用（%1），当前直连、无加速。
可尝试断开后重新连接；若网络限制 UDP，可能需要换网。</source>
        <translation>The tunnel is unavailable (%1); traffic goes direct, nothing is accelerated.
Try disconnecting and connecting again; if your network blocks UDP, another network may be needed.</translation>
    </message>
    <message>
        <source>Zintrail · 通道异常</source>
        <translation>Zintrail · Channel problem</translation>
    </message>
    <message>
        <source>Zintrail · 加速中</source>
        <translation>Zintrail · Accelerating</translation>
    </message>
    <message>
        <source>已检测到 %1 运行，游戏流量走加速隧道</source>
        <translation>%1 detected running; its traffic goes through the tunnel</translation>
    </message>
    <message>
        <source>已自动上报 %1 个游戏端口，审核通过后自动生效</source>
        <translation>Reported %1 game port(s) automatically; they take effect once approved</translation>
    </message>
    <message>
        <source>Zintrail · 加速优化</source>
        <translation>Zintrail · Acceleration tuned</translation>
    </message>
    <message>
        <source>打开主界面</source>
        <translation>Open window</translation>
    </message>
    <message>
        <source>检查更新</source>
        <translation>Check for updates</translation>
    </message>
    <message>
        <source>打开日志文件夹</source>
        <translation>Open log folder</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>开机自动启动</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>跟随系统</source>
        <translation>Follow the system</translation>
    </message>
    <message>
        <source>界面语言将在下次启动客户端时生效。</source>
        <translation>The language takes effect the next time the client starts.</translation>
    </message>
    <message>
        <source>暂无节点数据</source>
        <translation>No nodes yet</translation>
    </message>
    <message>
        <source>日本</source>
        <translation>Japan</translation>
    </message>
    <message>
        <source>香港</source>
        <translation>Hong Kong</translation>
    </message>
    <message>
        <source>新加坡</source>
        <translation>Singapore</translation>
    </message>
    <message>
        <source>美国</source>
        <translation>United States</translation>
    </message>
    <message>
        <source>韩国</source>
        <translation>Korea</translation>
    </message>
    <message>
        <source>台湾</source>
        <translation>Taiwan</translation>
    </message>
    <message>
        <source>英国</source>
        <translation>United Kingdom</translation>
    </message>
    <message>
        <source>德国</source>
        <translation>Germany</translation>
    </message>
    <message>
        <source>法国</source>
        <translation>France</translation>
    </message>
    <message>
        <source>离线</source>
        <translation>Offline</translation>
    </message>
    <message>
        <source>未知</source>
        <translation>Unknown</translation>
    </message>
    <message>
        <source>已连接</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>●  直连</source>
        <translation>●  Direct</translation>
    </message>
    <message>
        <source>未走隧道: %1</source>
        <translation>Not through the tunnel: %1</translation>
    </message>
    <message>
        <source>隧道正常 · %1ms</source>
        <translation>Tunnel up · %1ms</translation>
    </message>
    <message>
        <source>隧道正常</source>
        <translation>Tunnel up</translation>
    </message>
    <message>
        <source>隧道握手中…</source>
        <translation>Tunnel handshake in progress…</translation>
    </message>
    <message>
        <source>隧道不可用: %1</source>
        <translation>Tunnel down: %1</translation>
    </message>
    <message>
        <source>关闭游戏加速</source>
        <translation>Stop game acceleration</translation>
    </message>
    <message>
        <source>重试断开</source>
        <translation>Retry disconnect</translation>
    </message>
    <message>
        <source>取消连接</source>
        <translation>Cancel connect</translation>
    </message>
    <message>
        <source>正在断开…</source>
        <translation>Disconnecting…</translation>
    </message>
    <message>
        <source>系统代理未能设置: %1
流量未被接管，当前没有加速。需要加速的程序可手动填写代理 127.0.0.1:2080（HTTP 或 SOCKS5）。</source>
        <translation>The system proxy could not be set: %1
No traffic is captured, nothing is accelerated. Programs to accelerate can be given the proxy 127.0.0.1:2080 (HTTP or SOCKS5) by hand.</translation>
    </message>
    <message>
        <source>全局模式: 游戏走%1，其余直连</source>
        <translation>Full mode: games use %1, the rest goes direct</translation>
    </message>
    <message>
        <source>隧道加速</source>
        <translation>the tunnel</translation>
    </message>
    <message>
        <source>未检测到运行中的游戏</source>
        <translation>No running game detected</translation>
    </message>
    <message>
        <source>正在加速</source>
        <translation>Accelerating</translation>
    </message>
    <message>
        <source>运行中（直连，未加速）</source>
        <translation>Running (direct, not accelerated)</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>延迟  %1ms</source>
        <translation>Delay  %1ms</translation>
    </message>
    <message>
        <source>正在启动…</source>
        <translation>Starting…</translation>
    </message>
    <message>
        <source>已连接 · 未接管流量</source>
        <translation>Connected · traffic not captured</translation>
    </message>
    <message>
        <source>已连接 · 直连（未加速）</source>
        <translation>Connected · direct (not accelerated)</translation>
    </message>
    <message>
        <source>已连接 · 隧道不可用</source>
        <translation>Connected · tunnel down</translation>
    </message>
    <message>
        <source>已保存</source>
        <translation>saved</translation>
    </message>
    <message>
        <source>Zintrail 已在运行，请使用现有窗口。</source>
        <translation>Zintrail is already running; please use its window.</translation>
    </message>
    <message>
        <source>直连（无加速）</source>
        <translation>the direct route (no acceleration)</translation>
    </message>
    <message>
        <source>Zintrail - 账号认证</source>
        <translation>Zintrail - Sign in</translation>
    </message>
    <message>
        <source>账号认证</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>登录官网后复制 Token，按 Ctrl+V 粘贴到下面完成认证。</source>
        <translation>Sign in on the website, copy your token and paste it below with Ctrl+V.</translation>
    </message>
    <message>
        <source>打开官网</source>
        <translation>Open the website</translation>
    </message>
    <message>
        <source>请输入 Token（Ctrl+V 粘贴）</source>
        <translation>Enter your token (paste with Ctrl+V)</translation>
    </message>
    <message>
        <source>验证 Token</source>
        <translation>Verify token</translation>
    </message>
    <message>
        <source>请输入 Token</source>
        <translation>Please enter a token</translation>
    </message>
    <message>
        <source>正在验证…</source>
        <translation>Verifying…</translation>
    </message>
    <message>
        <source>认证失败: </source>
        <translation>Sign-in failed: </translation>
    </message>
    <message>
        <source>认证成功，但未返回有效套餐</source>
        <translation>Signed in, but no valid plan was returned</translation>
    </message>
    <message>
        <source>认证成功</source>
        <translation>Signed in</translation>
    </message>
    <message>
        <source>此版本不提供自动更新 (未内置发布签名公钥), 请从官网下载新版本。</source>
        <translation>This build offers no automatic updates (it carries no release signing key); please download the new version from the website.</translation>
    </message>
    <message>
        <source>本平台的 Zintrail 通过系统的软件包管理器更新（如 apt upgrade）。</source>
        <translation>On this platform Zintrail is updated by the system package manager (for example apt upgrade).</translation>
    </message>
    <message>
        <source>当前已是最新版本 (%1)</source>
        <translation>You have the newest version (%1)</translation>
    </message>
    <message>
        <source>无法获取版本信息, 请稍后再试</source>
        <translation>Could not get the version information, please try again later</translation>
    </message>
    <message>
        <source>Zintrail · 有新版本</source>
        <translation>Zintrail · New version</translation>
    </message>
    <message>
        <source>发现 %1, 从托盘菜单点『检查更新』即可升级</source>
        <translation>%1 is out; choose &quot;Check for updates&quot; in the tray menu to upgrade</translation>
    </message>
    <message>
        <source>%1 - 有新版本 %2</source>
        <translation>%1 - new version %2</translation>
    </message>
    <message>
        <source>%1 · 更新</source>
        <translation>%1 · Update</translation>
    </message>
    <message>
        <source>发现新版本 %1 (当前 %2)</source>
        <translation>New version %1 (current %2)</translation>
    </message>
    <message>
        <source>点击『立即升级』下载并安装, 过程中会自动重启界面。</source>
        <translation>Choose &quot;Upgrade now&quot; to download and install it; the window restarts by itself.</translation>
    </message>
    <message>
        <source>稍后</source>
        <translation>Later</translation>
    </message>
    <message>
        <source>立即升级</source>
        <translation>Upgrade now</translation>
    </message>
    <message>
        <source>%1 · 正在下载更新</source>
        <translation>%1 · Downloading the update</translation>
    </message>
    <message>
        <source>正在下载 %1 ...</source>
        <translation>Downloading %1 ...</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>正在取消 ...</source>
        <translation>Cancelling ...</translation>
    </message>
    <message>
        <source>更新失败: %1</source>
        <translation>Update failed: %1</translation>
    </message>
    <message>
        <source>%1 · 准备升级</source>
        <translation>%1 · Ready to upgrade</translation>
    </message>
    <message>
        <source>将升级到 %1</source>
        <translation>Upgrading to %1</translation>
    </message>
    <message>
        <source>升级过程中 Zintrail 会自动关闭, 安装完成后重新打开。
正在加速的话, 连接会中断一次。</source>
        <translation>Zintrail closes during the upgrade and opens again when it is installed.
A running acceleration is interrupted once.</translation>
    </message>
    <message>
        <source>无法启动安装包: %1

请手动运行:
%2</source>
        <translation>Could not start the installer: %1

Please run it by hand:
%2</translation>
    </message>
    <message>
        <source>连接中</source>
        <translation>Connecting</translation>
    </message>
    <message>
        <source>连接中… / 取消</source>
        <translation>Connecting… / cancel</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>断开中</source>
        <translation>Disconnecting</translation>
    </message>
    <message>
        <source>重连中</source>
        <translation>Reconnecting</translation>
    </message>
    <message>
        <source>重连中… / 取消</source>
        <translation>Reconnecting… / cancel</translation>
    </message>
    <message>
        <source>重试连接</source>
        <translation>Retry connect</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>●  在线</source>
        <translation>●  Online</translation>
    </message>
    <message>
        <source>●  连接中</source>
        <translation>●  Connecting</translation>
    </message>
    <message>
        <source>●  断开中</source>
        <translation>●  Disconnecting</translation>
    </message>
</context>
</TS>
