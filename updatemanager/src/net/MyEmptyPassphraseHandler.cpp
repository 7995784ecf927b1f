/*
 * Answers each of POCO's requests for a private key's passphrase by clearing the string it is
 * handed, whatever that string held before.
 */
#include "net/MyEmptyPassphraseHandler.h"

namespace Velmora::UpdateManager
{

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide)
{
}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    privateKey.clear();
}

} // namespace Velmora::UpdateManager
