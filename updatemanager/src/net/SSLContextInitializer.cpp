#include "net/SSLContextInitializer.h"

#include "CLog.h"
#include "FileUtilities.h"
#include "net/HiddenText.h"
#include "Resources.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Path.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Poco::Velmora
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

std::string FormatTime(const Poco::DateTime& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::SORTABLE_FORMAT);
}

const std::string& FactoryName()
{
    static const std::string name = VELMORA_HIDDEN_TEXT("MyEmptyPassphraseHandler");
    return name;
}

std::string SystemError(const std::string& what, const std::string& path)
{
    return what + path + ": " + std::strerror(errno);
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

PrivateTemporaryFile::PrivateTemporaryFile(const std::string& baseDirectory, const std::string& contents)
{
    std::string base = baseDirectory.empty() ? Poco::Path::temp() : baseDirectory;
    if (base.empty() || base.back() != '/')
        base += '/';
    std::string pattern = base + VELMORA_HIDDEN_TEXT("velmora-XXXXXX");
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(SystemError(VELMORA_HIDDEN_TEXT("cannot make a private directory in "), base));
    m_directory = pattern;
    const std::string path = m_directory + VELMORA_HIDDEN_TEXT("/authorities.pem");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        const std::string error = SystemError(VELMORA_HIDDEN_TEXT("cannot create "), path);
        ::rmdir(m_directory.c_str());
        throw std::runtime_error(error);
    }
    m_path = path;
    if (!::Velmora::WriteAll(fd, contents.data(), contents.size()))
    {
        const std::string error = SystemError(VELMORA_HIDDEN_TEXT("cannot write "), path);
        ::close(fd);
        ::unlink(m_path.c_str());
        ::rmdir(m_directory.c_str());
        throw std::runtime_error(error);
    }
    if (::close(fd) != 0)
    {
        const std::string error = SystemError(VELMORA_HIDDEN_TEXT("cannot write "), path);
        ::unlink(m_path.c_str());
        ::rmdir(m_directory.c_str());
        throw std::runtime_error(error);
    }
}

PrivateTemporaryFile::~PrivateTemporaryFile()
{
    ::unlink(m_path.c_str());
    ::rmdir(m_directory.c_str());
}

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide)
{
}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    privateKey.clear();
}

MyRejectCertificateHandler::MyRejectCertificateHandler(bool handleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(handleErrorsOnServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& errorCert)
{
    const std::string category = VELMORA_HIDDEN_TEXT("web");
    const Poco::Net::X509Certificate& certificate = errorCert.certificate();
    VELMORA_LOG(category, LogLevel::Error,
                VELMORA_HIDDEN_TEXT("Rejected server certificate")
                    << "\n[LOG] ## " << VELMORA_HIDDEN_TEXT("Subject: ") << certificate.subjectName() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Issuer: ") << certificate.issuerName() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Valid from: ") << FormatTime(certificate.validFrom())
                    << VELMORA_HIDDEN_TEXT(" until: ") << FormatTime(certificate.expiresOn()) << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Error ") << errorCert.errorNumber() << VELMORA_HIDDEN_TEXT(" at depth ")
                    << errorCert.errorDepth() << ": " << errorCert.errorMessage() << "\n[LOG] ## "
                    << VELMORA_HIDDEN_TEXT("Now: ") << FormatTime(Poco::DateTime()));
    errorCert.setIgnoreError(false);
}

SSLContextInitializer::SSLContextInitializer()
{
    Poco::Net::initializeSSL();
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

} // namespace Poco::Velmora
