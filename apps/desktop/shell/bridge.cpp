#include "bridge.h"

#include "roomwise/commands.h"

#include <QPointer>
#include <QThread>


namespace roomwise::shell {

Bridge::Bridge(std::shared_ptr<AppContext> ctx, QObject* parent) : QObject(parent), m_ctx(std::move(ctx)) {}

void Bridge::invoke(const QString& cmd, const QString& argsJson, int callId)
{
    const std::string name = cmd.toStdString();
    // No arguments at all (an undefined value on the page side) means none.
    nlohmann::json args = nlohmann::json::object();
    if (!argsJson.trimmed().isEmpty()) {
        args = nlohmann::json::parse(argsJson.toStdString(), nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded()) {
            send(callId, false, "invalid args for command " + name + ": not valid JSON");
            return;
        }
    }

    // Asynchronous commands answer from a worker thread; the answer must be
    // emitted on the GUI thread where the channel lives. The bridge is only
    // destroyed after the last worker ended (or never, when quitting during a
    // job), so a worker may still post to it; the guard covers answers that
    // arrive on the GUI thread during teardown.
    QPointer<Bridge> self(this);
    auto reply = [self, callId](CommandReply answer) {
        const bool ok = answer.has_value();
        std::string payload = ok ? std::move(*answer) : std::move(answer.error());
        Bridge* bridge = self.data();
        if (bridge == nullptr)
            return;
        if (QThread::currentThread() == bridge->thread()) {
            bridge->send(callId, ok, std::move(payload));
            return;
        }
        QMetaObject::invokeMethod(
            bridge, [bridge, callId, ok, payload = std::move(payload)]() mutable {
                bridge->send(callId, ok, std::move(payload));
            },
            Qt::QueuedConnection);
    };

    // The dispatcher answers for a command that throws.
    dispatch(m_ctx, name, args, std::move(reply));
}

void Bridge::send(int call_id, bool ok, std::string payload)
{
    emit replied(call_id, ok, QString::fromStdString(payload));
}

} // namespace roomwise::shell
