#pragma once

// The page's only way into the application: published on the web channel as
// "roomwise". The page calls invoke() with a command name, its arguments as
// JSON text and its own call id; the answer comes back once as replied() with
// the same id: ok with the result's JSON text, or not ok with the error text.

#include "roomwise/app_state.h"

#include <QObject>
#include <QString>

#include <memory>

namespace roomwise::shell {

class Bridge : public QObject {
    Q_OBJECT
public:
    explicit Bridge(std::shared_ptr<AppContext> ctx, QObject* parent = nullptr);

public slots:
    void invoke(const QString& cmd, const QString& argsJson, int callId);

signals:
    void replied(int callId, bool ok, const QString& payload);

private:
    void send(int call_id, bool ok, std::string payload);

    std::shared_ptr<AppContext> m_ctx;
};

} // namespace roomwise::shell
