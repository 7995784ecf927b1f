#pragma once

#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Velmora::UpdateManager
{

// Client-side passphrase handler: the client has no private key, so every request gets "".
class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide = false);
    ~MyEmptyPassphraseHandler() override;

    void onPrivateKeyRequested(const void* pSender, std::string& privateKey) override;
};

} // namespace Velmora::UpdateManager
