#include "app/HttpFetch.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>

void HttpFetch(const QUrl& url, int timeoutMs, QObject* context,
               std::function<void(const HttpFetchResult&)> done)
{
    // The manager is the context's child: it takes the reply with it when the context goes.
    auto* manager = new QNetworkAccessManager(context);
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = manager->get(request);
    auto finish = [manager, reply, done = std::move(done)] {
        HttpFetchResult result;
        result.body = reply->readAll();
        result.failed = reply->error() != QNetworkReply::NoError;
        manager->deleteLater(); // and the reply, its child
        if (done) {
            done(result);
        }
    };
    if (reply->isFinished()) {
        // Still after the return: the caller never gets its answer before it has gone on.
        QMetaObject::invokeMethod(manager, std::move(finish), Qt::QueuedConnection);
        return;
    }
    QObject::connect(reply, &QNetworkReply::finished, manager, std::move(finish),
                     Qt::SingleShotConnection);
}
