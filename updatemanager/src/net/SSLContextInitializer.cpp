#include "net/SSLContextInitializer.h"

#include "net/MyEmptyPassphraseHandler.h"
#include "net/MyRejectCertificateHandler.h"
#include "net/PrivateTemporaryFile.h"

#include "CLog.h"
#include "net/HiddenText.h"
#include "Resources.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>

#include <memory>
#include <mutex>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

// The certificate authorities the program trusts besides the system's, as the lines of a PEM
// file. None are needed today; the system's authorities cover the servers we talk to.
const std::vector<std::string>& OwnCertificateAuthorities()
{
    static const std::vector<std::string> lines;
    return lines;
}

const std::string& FactoryName()
{
    static const std::string name = VELMORA_HIDDEN_TEXT("MyEmptyPassphraseHandler");
    return name;
}

// Installs a client context that trusts the system's authorities and the program's own; the
// own ones reach OpenSSL through a private temporary file, made only when there are any.
// Throws on any failure.
void InstallClientContext(const std::string& directory,
                          Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler,
                          Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificateHandler)
{
    const std::vector<std::string>& own = OwnCertificateAuthorities();
    std::unique_ptr<PrivateTemporaryFile> caFile;
    if (!own.empty())
    {
        std::string pem;
        for (const auto& line : own)
            pem += line + '\n';
        caFile = std::make_unique<PrivateTemporaryFile>(directory, pem);
    }
    // OpenSSL refuses a certificate file without certificates, so an empty list adds none.
    const std::string caLocation = caFile ? caFile->Path() : std::string();
    // The context reads the file now; it is not needed afterwards.
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", caLocation, Poco::Net::Context::VERIFY_RELAXED,
                               9, true, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    Poco::Net::SSLManager::instance().initializeClient(passphraseHandler, certificateHandler, context);
}

} // namespace

SSLContextInitializer::SSLContextInitializer(Setup setup)
{
    Poco::Net::initializeSSL();
    if (setup == Setup::Now)
        EnsureClientContext();
}

void SSLContextInitializer::EnsureClientContext()
{
    // Sessions of several threads may ask at once; the first makes the context.
    static std::mutex setupLock;
    std::lock_guard<std::mutex> lock(setupLock);
    const std::string category = VELMORA_HIDDEN_TEXT("init");
    try
    {
        Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
        if (manager.privateKeyFactoryMgr().hasFactory(FactoryName()))
            return;

        Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler = new MyEmptyPassphraseHandler(false);
        Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificateHandler = new MyRejectCertificateHandler(false);
        manager.initializeClient(passphraseHandler, certificateHandler, nullptr);
        manager.privateKeyFactoryMgr().setFactory(FactoryName(),
                                                  new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

        std::string home;
        ::Velmora::GetStandardPath(5, home);
        // Where a private file for the program's own authorities may be made: the temporary
        // directory, a configured resources folder (this program configures none, which is no
        // error here), then the home folder.
        std::vector<std::string> candidates = {""};
        const ::Velmora::Resources& resources = ::Velmora::Resources::Instance();
        if (resources.HasResourcesFolder())
            candidates.push_back(resources.GetResourcesFolder());
        candidates.push_back(home);
        for (const auto& directory : candidates)
        {
            try
            {
                InstallClientContext(directory, passphraseHandler, certificateHandler);
                VELMORA_LOG(category, LogLevel::Info, VELMORA_HIDDEN_TEXT("TLS client context ready"));
                return;
            }
            catch (const Poco::Exception& e)
            {
                VELMORA_LOG(category, LogLevel::Error,
                            VELMORA_HIDDEN_TEXT("Cannot set up the TLS client context: ") << e.displayText());
            }
            catch (const std::exception& e)
            {
                VELMORA_LOG(category, LogLevel::Error,
                            VELMORA_HIDDEN_TEXT("Cannot set up the TLS client context: ") << e.what());
            }
            catch (...)
            {
                VELMORA_LOG(category, LogLevel::Error,
                            VELMORA_HIDDEN_TEXT("Cannot set up the TLS client context: ") << "unknown exception");
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        VELMORA_LOG(category, LogLevel::Error,
                    VELMORA_HIDDEN_TEXT("Cannot set up the TLS client context: ") << e.displayText());
    }
}

SSLContextInitializer::~SSLContextInitializer()
{
    Poco::Net::uninitializeSSL();
}

} // namespace Velmora::UpdateManager
