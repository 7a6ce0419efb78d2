#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace ostrell {

// Where a remembered password lives. The program keeps passwords only in the desktop's
// keyring; tests put an in-memory store in its place, so they never need a D-Bus session.
// Every call answers through its callback on the GUI thread, later or at once.
class IPasswordStore {
public:
  using TProbeDone = std::function<void(const QString& AUnavailable)>;
  using TReadDone = std::function<void(const std::optional<QString>& APassword)>;
  using TDone = std::function<void(const QString& AError)>;

  virtual ~IPasswordStore() = default;

  // Finds out whether passwords can be kept: AUnavailable is empty when they can, and
  // otherwise says why not, in words for the user.
  virtual void Probe(TProbeDone ADone) = 0;
  // Nothing when no password is kept under AKey, or the store cannot be read.
  virtual void Read(const QString& AKey, TReadDone ADone) = 0;
  // AError is empty on success.
  virtual void Write(const QString& AKey, const QString& APassword, TDone ADone) = 0;
  // Removing what is not there is a success.
  virtual void Remove(const QString& AKey, TDone ADone) = 0;
};

// The desktop's keyring through QtKeychain (the Secret Service, KWallet, ...). It never falls
// back to a plain file.
class TKeychainPasswordStore final : public IPasswordStore {
public:
  void Probe(TProbeDone ADone) override;
  void Read(const QString& AKey, TReadDone ADone) override;
  void Write(const QString& AKey, const QString& APassword, TDone ADone) override;
  void Remove(const QString& AKey, TDone ADone) override;
};

// The key a password is kept under: one per account on one server.
QString PasswordKey(const QString& AUser, const QString& AHost, int APort);

} // namespace ostrell
